# Components and unity batches.
#
# A component is one folder under src/ whose CMakeLists.txt calls
#   vyx_component([DEPS <component>...] [LIBS <target>...] [ALONE <file>...])
# Its name is its path below src/ ("mesh/rpc"), and it builds the static library
# vyxc_<path with "_" for "/"> (vyxc_mesh_rpc) from the .cpp files of its folder and its
# sub-folders, leaving out any sub-folder that is a component of its own (src/bus/backend/p2p is
# not part of src/bus). DEPS names other components by path ("core crypto mesh/rpc"); a
# last path part alone ("transport") is accepted while it names one component only. ALONE names
# sources (relative to the folder) compiled on their own rather than in a unity batch, where
# their file-local names would clash with a neighbour's. PCH names headers of the component
# that nearly all of its sources include and that cost much to parse: the component then gets a
# precompiled header of its own, the core's headers and these, instead of reusing the core's.
# MERGE "a,b" batches the sources of the component's folders a and b together; BATCH <n> asks
# for batches larger than VYX_UNITY_COMPONENT_BATCH (see below); LINES <n> cuts the batches by
# lines of source instead, about <n> each, so that touching one source of a large component
# recompiles a batch of that size rather than the whole component. PUBLIC names the headers
# (relative to the folder) that other components may include; a component without PUBLIC
# offers every header outside internal/.
# Keeping the components apart lets one area and its tests build without the rest of the tree;
# cmake/check_includes.py holds every component to the DEPS it declares.
#
# The surfaces (src/ffi, src/python) build the libraries hosts load rather than a component
# library; each calls vyx_surface(DEPS <component>...) so that the same check holds them.
#
# src/CMakeLists.txt sets VYX_ALL_COMPONENTS (every component path, built or not) before the
# first component is added.

set(VYX_COMPONENTS "" CACHE INTERNAL "")

option(VYX_UNITY "Compile each component and test program in unity batches" ON)
set(VYX_UNITY_BATCH_DEFAULT 8)
set(VYX_UNITY_BATCH ${VYX_UNITY_BATCH_DEFAULT} CACHE STRING
  "Source files per unity batch (a component may ask for more: BATCH)")
# Test sources are heavier (every check expands to code), so their batches are smaller and
# touching one test recompiles less.
set(VYX_UNITY_TEST_BATCH 4 CACHE STRING "Test source files per unity batch")
# The components' batches are larger: at -O2 most of a batch's time goes to its own copies of
# the inline and template code its headers bring (coroutine frames, containers, Asio), which one
# batch of a folder compiles once instead of once per batch of 8. A folder (or MERGE group) of
# up to 32 sources is one batch: the mesh node (in five batches) builds in about 0.7 of the
# processor time it took in batches of 8, the SDK and the bus in 0.7-0.75, the RPC layer in 0.8. The sanitizer tree batches its
# components the same, so one set of file-local names is checked for both.
set(VYX_UNITY_COMPONENT_BATCH 32 CACHE STRING "Source files per unity batch of a component (at least VYX_UNITY_BATCH)")
# A component that cuts its batches by lines (LINES) does so for the edit-compile loop: one touched
# source recompiles a batch of that size. A tree that is built cold and seldom edited (the
# sanitizer tree) sets this OFF and compiles each such group as one batch, which parses the
# group's shared headers and instantiates their templates once: the mesh node's sanitizer build
# takes some 90 processor-seconds so, where its seven batches took 160.
option(VYX_UNITY_SPLIT_LINES "Cut the batches of a component that asks for it (LINES) by lines" ON)
# Such a whole batch takes up to 4 GB to compile (the node's, and its tests' program): they share
# a job pool of this many places, set from the free memory, so that two of them beside the other
# jobs do not exhaust a small machine's memory.
set(VYX_WHOLE_BATCH_JOBS 1 CACHE STRING "Whole-component unity batches compiled at once")
if(NOT VYX_UNITY_SPLIT_LINES)
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS vyx_whole_batch=${VYX_WHOLE_BATCH_JOBS})
endif()

# vyx_component_id(<out> <path>): "mesh/rpc" -> "mesh_rpc".
function(vyx_component_id out path)
  string(REPLACE "/" "_" id "${path}")
  set(${out} "${id}" PARENT_SCOPE)
endfunction()

# vyx_find_components(<out> <name>): the component paths that <name> may mean: itself when it
# is a component's path, else every component whose last path part it is.
function(vyx_find_components out name)
  if(name IN_LIST VYX_ALL_COMPONENTS)
    set(${out} "${name}" PARENT_SCOPE)
    return()
  endif()
  set(found "")
  foreach(path ${VYX_ALL_COMPONENTS})
    if(path MATCHES "(^|/)${name}$")
      list(APPEND found "${path}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# vyx_resolve_component(<out> <name> <who>): the component path that <name> means.
function(vyx_resolve_component out name who)
  vyx_find_components(found "${name}")
  list(LENGTH found n)
  if(n EQUAL 1)
    set(${out} "${found}" PARENT_SCOPE)
  elseif(n EQUAL 0)
    message(FATAL_ERROR "${who}: '${name}' is no component (components: ${VYX_ALL_COMPONENTS})")
  else()
    message(FATAL_ERROR "${who}: '${name}' could mean any of ${found}; name it by its path")
  endif()
endfunction()

# vyx_resolve_area(<id-out> <component-out> <area>): what a test or bench area (a folder below
# tests/unit/, a file name below bench/) belongs to. An area that names a component by its path
# or its last part ("mesh/rpc", "rpc") is that component: id "mesh_rpc". An
# area that names a folder inside a component ("rt": src/core/rt) is part of it: id "core_rt",
# component "core". Anything else (a surface, "python_bus") has no component: id the area
# itself, component empty.
function(vyx_resolve_area id_out comp_out area)
  vyx_find_components(found "${area}")
  list(LENGTH found n)
  if(n GREATER 1)
    message(FATAL_ERROR "area '${area}' could mean any of ${found}; name its folder by the component's path")
  endif()
  if(n EQUAL 0)
    file(GLOB_RECURSE dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/src/*)
    list(FILTER dirs INCLUDE REGEX "^${CMAKE_SOURCE_DIR}/src/(.+/)?${area}$")
    foreach(dir ${dirs})
      if(IS_DIRECTORY ${dir})
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${dir})
        foreach(path ${VYX_ALL_COMPONENTS})
          string(FIND "${rel}" "${path}/" at)
          if(at EQUAL 0 AND (NOT found OR path MATCHES "^${found}/"))
            set(found ${path})
            set(sub ${rel})
          endif()
        endforeach()
      endif()
    endforeach()
  else()
    set(sub ${found})
  endif()
  if(found)
    vyx_component_id(id "${sub}")
  else()
    vyx_component_id(id "${area}")
  endif()
  set(${id_out} ${id} PARENT_SCOPE)
  set(${comp_out} "${found}" PARENT_SCOPE)
endfunction()

# vyx_unity(<target> <source>...): compiles the sources of <target> in batches of
# VYX_UNITY_BATCH files of one folder each. The batch files include the sources by their path
# relative to the source root, so that a clone elsewhere produces the same text and ccache
# (CCACHE_BASEDIR) still hits. A source with SKIP_UNITY_BUILD_INCLUSION set, or with compile
# definitions of its own, is compiled alone. A source with VYX_UNITY_GROUP set batches with the
# sources of the same group of its target only, whatever their folders (see the bindings' groups
# in src/CMakeLists.txt, and MERGE below). Without VYX_UNITY every file is compiled alone.
function(vyx_unity target)
  set(sources ${ARGN})
  target_sources(${target} PRIVATE ${sources})
  if(NOT VYX_UNITY)
    return()
  endif()
  set(groups "")
  foreach(src ${sources})
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(defs ${src} COMPILE_DEFINITIONS)
    if(skip OR defs)
      continue()
    endif()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    get_filename_component(dir ${rel} DIRECTORY)
    get_source_file_property(named_group ${src} VYX_UNITY_GROUP)
    if(named_group)
      set(dir "${named_group}")
    endif()
    string(MAKE_C_IDENTIFIER "${dir}" group)
    if(NOT group IN_LIST groups)
      list(APPEND groups ${group})
      set(members_${group} "")
    endif()
    list(APPEND members_${group} ${rel})
  endforeach()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/unity/${target})
  foreach(group ${groups})
    list(SORT members_${group})
    set(index 0)
    set(count 0)
    set(text "")
    set(batch "")
    list(LENGTH members_${group} total)
    # The group's sources are shared out evenly, over as many batches as VYX_UNITY_BATCH goes
    # into their number, rounded: every batch pays for its headers and its copies of the inline
    # code they use, so no batch is left with a small remainder (a batch holds at most one and
    # a half times VYX_UNITY_BATCH sources).
    math(EXPR batches "(2 * ${total} + ${VYX_UNITY_BATCH}) / (2 * ${VYX_UNITY_BATCH})")
    # With VYX_UNITY_BATCH_LINES (a component's LINES) the group is cut by its lines instead: as
    # many batches as that many lines go into the group's, rounded up, each taking its even share
    # of the lines still left, in path order (so that a folder's sources stay together as far as
    # the shares allow). Touching one source then recompiles a batch of at most about that many
    # lines, whatever the size of the group.
    if(VYX_UNITY_BATCH_LINES)
      set(lines_left 0)
      foreach(rel ${members_${group}})
        file(STRINGS ${CMAKE_SOURCE_DIR}/${rel} source_lines)
        list(LENGTH source_lines n)
        set(lines_${rel} ${n})
        math(EXPR lines_left "${lines_left} + ${n}")
      endforeach()
      math(EXPR batches "(${lines_left} + ${VYX_UNITY_BATCH_LINES} - 1) / ${VYX_UNITY_BATCH_LINES}")
      if(batches GREATER total)
        set(batches ${total})
      endif()
    endif()
    if(batches LESS 1)
      set(batches 1)
    endif()
    foreach(rel ${members_${group}})
      # Each batch takes its even share of the sources still left (`total`), or of their lines.
      if(count EQUAL 0)
        math(EXPR size "(${total} + ${batches} - 1) / ${batches}")
        if(VYX_UNITY_BATCH_LINES)
          math(EXPR share "${lines_left} / ${batches}")
          set(batch_lines 0)
        endif()
      endif()
      string(APPEND text "#include \"${rel}\"\n")
      list(APPEND batch ${CMAKE_SOURCE_DIR}/${rel})
      math(EXPR count "${count} + 1")
      math(EXPR total "${total} - 1")
      if(VYX_UNITY_BATCH_LINES)
        math(EXPR batch_lines "${batch_lines} + ${lines_${rel}}")
        math(EXPR lines_left "${lines_left} - ${lines_${rel}}")
        # The batch closes once it holds its share, when the sources left are only enough for
        # one each of the batches left, and at the last source.
        math(EXPR batches_after "${batches} - 1")
        if(batch_lines GREATER_EQUAL share OR total LESS_EQUAL batches_after OR total EQUAL 0)
          set(size ${count})
        else()
          math(EXPR size "${count} + 1")
        endif()
      endif()
      if(count EQUAL size)
        if(count GREATER 1)
          set(file ${out_dir}/${group}_${index}.cpp)
          file(CONFIGURE OUTPUT ${file} CONTENT "/* unity batch of ${target} */\n${text}" @ONLY)
          # g++ warns when a type defined outside the main file (in a header, it assumes) uses
          # one from an anonymous namespace; in a batch every source is outside the main file.
          # The warning keeps its use in a build without batches (make build-nounity).
          if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
            set_source_files_properties(${file} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
          endif()
          set_source_files_properties(${batch} PROPERTIES HEADER_FILE_ONLY ON)
          target_sources(${target} PRIVATE ${file})
        endif()
        math(EXPR index "${index} + 1")
        math(EXPR batches "${batches} - 1")
        set(count 0)
        set(text "")
        set(batch "")
      endif()
    endforeach()
  endforeach()
  # The batches include sources by their path below the source root.
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

# vyx_glob_folder(<out> <root> <folder> <folder>...): the .cpp files below <root>/<folder>,
# without those of the other folders named that lie inside it (a nested component or test area).
function(vyx_glob_folder out root folder)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${root}/${folder}/*.cpp)
  foreach(other ${ARGN})
    string(FIND "${other}" "${folder}/" at)
    if(at EQUAL 0)
      list(FILTER found EXCLUDE REGEX "^${root}/${other}/")
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(vyx_component)
  cmake_parse_arguments(ARG "" "BATCH;LINES" "DEPS;LIBS;ALONE;PCH;MERGE;PUBLIC" ${ARGN})
  file(RELATIVE_PATH path ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  vyx_component_id(id "${path}")
  # An older call named the component first; the name now comes from the folder.
  if(ARG_UNPARSED_ARGUMENTS AND NOT ARG_UNPARSED_ARGUMENTS MATCHES "^[a-z0-9_]+$")
    message(FATAL_ERROR "src/${path}: vyx_component takes DEPS, LIBS, ALONE, PCH, MERGE, PUBLIC, BATCH and LINES only")
  endif()

  vyx_glob_folder(sources ${CMAKE_SOURCE_DIR}/src ${path} ${VYX_ALL_COMPONENTS})
  # MERGE "a,b" ...: the sources of the component's folders a and b batch together (small
  # folders, each of which would be a batch of one or two sources); "." names the component's
  # own folder.
  set(merge_index 0)
  foreach(merge ${ARG_MERGE})
    string(REPLACE "," ";" folders "${merge}")
    foreach(folder ${folders})
      set(members ${sources})
      if(folder STREQUAL ".")
        set(folder_dir ${CMAKE_CURRENT_SOURCE_DIR})
      else()
        set(folder_dir ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
      endif()
      list(FILTER members INCLUDE REGEX "^${folder_dir}/[^/]+\\.cpp$")
      if(NOT members)
        message(FATAL_ERROR "src/${path}: MERGE names ${folder}, which has no sources")
      endif()
      set_source_files_properties(${members} PROPERTIES VYX_UNITY_GROUP "${path}/merged_${merge_index}")
    endforeach()
    math(EXPR merge_index "${merge_index} + 1")
  endforeach()

  if(ARG_ALONE)
    set_source_files_properties(${ARG_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  add_library(vyxc_${id} STATIC)
  # A component batches VYX_UNITY_COMPONENT_BATCH sources, or the tree's VYX_UNITY_BATCH where
  # that is larger; BATCH <n> asks for more still.
  if(VYX_UNITY_BATCH LESS VYX_UNITY_COMPONENT_BATCH)
    set(VYX_UNITY_BATCH ${VYX_UNITY_COMPONENT_BATCH})
  endif()
  if(ARG_BATCH AND VYX_UNITY_BATCH LESS ARG_BATCH)
    set(VYX_UNITY_BATCH ${ARG_BATCH})
  endif()
  set(VYX_UNITY_BATCH_LINES "")
  if(ARG_LINES AND VYX_UNITY_SPLIT_LINES)
    set(VYX_UNITY_BATCH_LINES ${ARG_LINES})
  elseif(ARG_LINES)
    set(VYX_UNITY_BATCH 100000)
  endif()
  vyx_unity(vyxc_${id} ${sources})
  if(ARG_LINES AND NOT VYX_UNITY_SPLIT_LINES)
    set_property(TARGET vyxc_${id} PROPERTY JOB_POOL_COMPILE vyx_whole_batch)
  endif()
  # The fuzz targets' coverage (cmake/sanitizers.cmake); empty outside a fuzzing tree.
  target_compile_options(vyxc_${id} PRIVATE ${VYX_FUZZ_COVERAGE})
  target_include_directories(vyxc_${id} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include)
  set(deps "")
  foreach(dep ${ARG_DEPS})
    vyx_resolve_component(dep_path "${dep}" "src/${path}")
    if(VYX_COMPONENTS_ONLY AND NOT dep_path IN_LIST VYX_COMPONENTS_ONLY)
      message(FATAL_ERROR "src/${path} needs ${dep_path}: add it to VYX_COMPONENTS_ONLY")
    endif()
    vyx_component_id(dep_id "${dep_path}")
    target_link_libraries(vyxc_${id} PUBLIC vyxc_${dep_id})
    list(APPEND deps ${dep_path})
  endforeach()
  target_link_libraries(vyxc_${id} PUBLIC ${ARG_LIBS} PRIVATE vyx_warnings)
  if(ARG_PCH)
    # Named by their paths below src/, so the generated wrapper reads the same in every clone.
    set(headers [["core/pch.h"]])
    foreach(h ${ARG_PCH})
      list(APPEND headers "\"${path}/${h}\"")
    endforeach()
    target_precompile_headers(vyxc_${id} PRIVATE ${headers})
  elseif(NOT path STREQUAL "core")
    target_precompile_headers(vyxc_${id} REUSE_FROM vyxc_core)
  endif()
  set(VYX_COMPONENTS ${VYX_COMPONENTS} ${path} CACHE INTERNAL "")
  # What cmake/check_includes.py holds the component to.
  list(JOIN deps " " deps_text)
  set_property(GLOBAL APPEND PROPERTY VYX_COMPONENT_MANIFEST "${path}: ${deps_text}")
  if(ARG_PUBLIC)
    foreach(h ${ARG_PUBLIC})
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${h})
        message(FATAL_ERROR "src/${path}: PUBLIC names ${h}, which is no header of the component")
      endif()
    endforeach()
    list(JOIN ARG_PUBLIC " " public_text)
    set_property(GLOBAL APPEND PROPERTY VYX_COMPONENT_MANIFEST "${path} public: ${public_text}")
  endif()
endfunction()

# vyx_surface(DEPS <component>...): declares what the surface in the calling folder includes,
# for cmake/check_includes.py. The surface's targets link vyx_core (a host library carries every
# component); the declaration only limits what its sources may include.
function(vyx_surface)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(RELATIVE_PATH path ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "src/${path}: vyx_surface takes DEPS only")
  endif()
  set(deps "")
  foreach(dep ${ARG_DEPS})
    vyx_resolve_component(dep_path "${dep}" "src/${path}")
    list(APPEND deps ${dep_path})
  endforeach()
  list(JOIN deps " " deps_text)
  set_property(GLOBAL APPEND PROPERTY VYX_COMPONENT_MANIFEST "${path}: ${deps_text}")
endfunction()

# vyx_reuse_pch(<executable> [<from>]): compiles a program with the precompiled header of
# <from> (the core's by default). That header is built position-independent for the libraries;
# a program compiled as -fPIE could not use it, so its objects are -fPIC too (they link into the
# default PIE executable all the same).
function(vyx_reuse_pch target)
  set(from vyxc_core)
  if(ARGC GREATER 1)
    set(from ${ARGV1})
  endif()
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE -fPIC)
  target_precompile_headers(${target} REUSE_FROM ${from})
endfunction()
