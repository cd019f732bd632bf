if(VYX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Code that must know (a test of CPU use, say) asks for VYX_SANITIZED: clang 16 does not
  # announce AddressSanitizer the way g++ does.
  add_compile_definitions(VYX_SANITIZED=1)
endif()

# The fuzz targets link the library as this tree builds it, so the library's decoders carry the
# coverage counters and comparison hooks that guide the fuzzer (those of -fsanitize=fuzzer-no-link,
# which a shared precompiled header would refuse as a mismatch). Only the components get them
# (vyx_component adds VYX_FUZZ_COVERAGE), and within them only the functions coverage.txt names;
# the rest (the bus, the runtime, the crypto kernels: hot loops the unit tests run on many
# threads) stays uninstrumented, as do the tests. The list is copied under its hash, so that a
# changed list changes every command line that names it and recompiles (also through ccache,
# which does not read the list).
if(VYX_FUZZ)
  if(NOT VYX_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VYX_FUZZ needs clang and VYX_SANITIZE=ON")
  endif()
  # configure_file makes the list a dependency of the configuration.
  set(list ${CMAKE_SOURCE_DIR}/tests/fuzz/coverage.txt)
  file(MD5 ${list} list_hash)
  set(list_copy ${CMAKE_BINARY_DIR}/fuzz-coverage-${list_hash}.txt)
  configure_file(${list} ${list_copy} COPYONLY)
  set(VYX_FUZZ_COVERAGE
    -fsanitize-coverage=inline-8bit-counters,indirect-calls,trace-cmp,pc-table,stack-depth
    -fsanitize-coverage-allowlist=${list_copy})
endif()
