# One warning set for every target of ours.
add_library(vyx_warnings INTERFACE)
target_compile_options(vyx_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-missing-field-initializers>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)

# g++ collects its garbage each time its heap doubles, from 128 MB on. Our heavy sources (the
# mesh node's batches, the bindings) reach 1-1.4 GB and free little, so those collections were
# wasted: held off until the heap passes 2 GB and then quadruples, such a file compiles about a
# tenth faster, for some 200 MB more memory at its peak.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options("SHELL:--param ggc-min-expand=400" "SHELL:--param ggc-min-heapsize=2097152")
endif()

# libstdc++ 12 offers <expected> only when the compiler announces C++20 concepts in full; clang 16
# implements what <expected> uses but still announces an older value.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
    $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>)
  # A precompiled header without its headers' modification times is the same file in every
  # clone, so ccache can serve the compiles that use it (the build's own dependencies still
  # rebuild it when a header changes).
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()
