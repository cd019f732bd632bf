if(VYX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Code that must know (a test of CPU use, say) asks for VYX_SANITIZED: clang 16 does not
  # announce AddressSanitizer the way g++ does.
  add_compile_definitions(VYX_SANITIZED=1)
endif()
