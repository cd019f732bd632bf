# vyx_component(<name> [DEPS <component>...] [LIBS <target>...])
# A component is one folder under src/; it builds the static library vyxc_<name> from the .cpp
# files of its folder (sub-folders included) and links the components it names. Keeping the
# components apart lets one area and its tests build without the rest of the tree.
set(VYX_COMPONENTS "" CACHE INTERNAL "")
function(vyx_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(vyxc_${name} STATIC ${sources})
  target_include_directories(vyxc_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include)
  foreach(dep ${ARG_DEPS})
    target_link_libraries(vyxc_${name} PUBLIC vyxc_${dep})
  endforeach()
  target_link_libraries(vyxc_${name} PUBLIC ${ARG_LIBS} PRIVATE vyx_warnings)
  if(NOT name STREQUAL "core")
    target_precompile_headers(vyxc_${name} REUSE_FROM vyxc_core)
  endif()
  set(VYX_COMPONENTS ${VYX_COMPONENTS} ${name} CACHE INTERNAL "")
endfunction()
