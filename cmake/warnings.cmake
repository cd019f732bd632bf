# One warning set for every target of ours.
add_library(vyx_warnings INTERFACE)
target_compile_options(vyx_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-missing-field-initializers>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
