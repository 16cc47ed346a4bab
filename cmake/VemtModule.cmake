# Building metered code and algorithm modules.
#
# vemt_meter_target(TARGET): compiles TARGET's sources as module code: position independent,
#   hidden visibility, every standard-library template instantiated in the module, and
#   instrumented by the metering pass.
# vemt_add_module(NAME SOURCES ... [LIBRARIES ...] [EXPORTS ...] [BLOCK_MAP_DIR DIR] [UNMETERED]):
#   a metered shared library that exports exactly the seven boundary symbols, plus EXPORTS
#   (test fixtures only). LIBRARIES are vemt libraries built with vemt_add_library; their
#   metered builds are linked. BLOCK_MAP_DIR makes the pass write the block map (functions,
#   blocks, costs, constants) of each of the module's own sources into DIR. UNMETERED builds the
#   same module from the plain libraries without the pass: the baseline of overhead benchmarks.

set(VEMT_MODULE_EXPORTS
  entry_point help
  __fuel_remaining __runtime_signature
  __curr_memory_usage __total_memory_usage __max_memory_usage)

# Where metering/pass puts the plugin; compile steps depend on the file so that a changed pass
# re-instruments everything.
set(VEMT_METERING_PASS_DIR ${CMAKE_BINARY_DIR}/metering/pass)
set(VEMT_METERING_PASS ${VEMT_METERING_PASS_DIR}/vemt_metering_pass${CMAKE_SHARED_MODULE_SUFFIX})
set(VEMT_MODULE_PRELUDE
    ${CMAKE_CURRENT_LIST_DIR}/../metering/include/vemt_metering/module_prelude.hpp)
cmake_path(NORMAL_PATH VEMT_MODULE_PRELUDE)

include(${CMAKE_CURRENT_LIST_DIR}/VemtModuleGuarantees.cmake)

# Module code without the pass: the part of vemt_meter_target that an unmetered baseline shares.
function(vemt_module_code_target target)
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${target} PRIVATE ${VEMT_MODULE_CODE_OPTIONS}
    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${VEMT_MODULE_PRELUDE}>")
endfunction()

function(vemt_meter_target target)
  vemt_module_code_target(${target})
  target_compile_options(${target} PRIVATE -fpass-plugin=${VEMT_METERING_PASS})
  add_dependencies(${target} vemt_metering_pass)
  get_target_property(sources ${target} SOURCES)
  set_source_files_properties(${sources} TARGET_DIRECTORY ${target}
    PROPERTIES OBJECT_DEPENDS ${VEMT_METERING_PASS})
endfunction()

function(vemt_add_module name)
  cmake_parse_arguments(ARG "UNMETERED" "BLOCK_MAP_DIR" "SOURCES;LIBRARIES;EXPORTS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  vemt_add_build_note(${name})

  set(libs)
  if(ARG_UNMETERED)
    vemt_module_code_target(${name})
    set(libs ${ARG_LIBRARIES} vemt_metering_runtime_plain)
  else()
    vemt_meter_target(${name})
    foreach(lib IN LISTS ARG_LIBRARIES)
      list(APPEND libs ${lib}_metered)
    endforeach()
    list(APPEND libs vemt_metering_runtime)
  endif()
  target_link_libraries(${name} PRIVATE vemt_boundary ${libs})

  if(ARG_BLOCK_MAP_DIR)
    # Plugin options reach the pass only when clang itself has loaded the plugin.
    target_compile_options(${name} PRIVATE
      "SHELL:-Xclang -load -Xclang ${VEMT_METERING_PASS}"
      "SHELL:-mllvm -vemt-block-map-dir=${ARG_BLOCK_MAP_DIR}")
  endif()

  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}.exports.map")
  set(symbols ${VEMT_MODULE_EXPORTS} ${ARG_EXPORTS})
  list(JOIN symbols ";\n    " body)
  file(GENERATE OUTPUT "${script}" CONTENT "{\n  global:\n    ${body};\n  local: *;\n};\n")
  target_link_options(${name} PRIVATE "LINKER:--version-script=${script}")
  set_target_properties(${name} PROPERTIES LINK_DEPENDS "${script}" PREFIX "lib")
endfunction()
