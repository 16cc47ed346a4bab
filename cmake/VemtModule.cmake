# Building metered code and algorithm modules.
#
# vemt_meter_target(TARGET): compiles TARGET's sources as module code: position independent,
#   hidden visibility, instrumented by the metering pass.
# vemt_add_module(NAME SOURCES ... [LIBRARIES ...] [EXPORTS ...]): a metered shared library
#   that exports exactly the seven boundary symbols, plus EXPORTS (test fixtures only).
#   LIBRARIES are vemt libraries built with vemt_add_library; their metered builds are linked.

set(VEMT_MODULE_EXPORTS
  entry_point help
  __fuel_remaining __runtime_signature
  __curr_memory_usage __total_memory_usage __max_memory_usage)

function(vemt_meter_target target)
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

function(vemt_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;EXPORTS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  vemt_meter_target(${name})

  set(metered_libs)
  foreach(lib IN LISTS ARG_LIBRARIES)
    list(APPEND metered_libs ${lib}_metered)
  endforeach()
  target_link_libraries(${name} PRIVATE vemt_boundary ${metered_libs} vemt_metering_runtime)

  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}.exports.map")
  set(symbols ${VEMT_MODULE_EXPORTS} ${ARG_EXPORTS})
  list(JOIN symbols ";\n    " body)
  file(GENERATE OUTPUT "${script}" CONTENT "{\n  global:\n    ${body};\n  local: *;\n};\n")
  target_link_options(${name} PRIVATE "LINKER:--version-script=${script}")
  set_target_properties(${name} PROPERTIES LINK_DEPENDS "${script}" PREFIX "lib")
endfunction()
