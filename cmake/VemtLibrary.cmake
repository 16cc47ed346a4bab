# vemt_add_library(NAME SOURCES ... [DEPENDS ...] [PLAIN_SOURCES ...] [PLAIN_DEPENDS ...])
#
# Builds one folder's library twice from the same sources:
#   NAME          plain, for hosts, tools and unit tests;
#   NAME_metered  metered, for linking into a module (see vemt_meter_target).
# DEPENDS names other vemt libraries; the metered build links their metered builds.
# PLAIN_SOURCES and PLAIN_DEPENDS go into the plain build only: code a module must not carry
# (it would bring a dependency other than the C++ standard library and libc).
# Public headers live in the folder's include/.
function(vemt_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PLAIN_SOURCES;PLAIN_DEPENDS" ${ARGN})

  add_library(${name} STATIC ${ARG_SOURCES} ${ARG_PLAIN_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC vemt_boundary ${ARG_DEPENDS} ${ARG_PLAIN_DEPENDS})

  set(metered_deps)
  foreach(dep IN LISTS ARG_DEPENDS)
    list(APPEND metered_deps ${dep}_metered)
  endforeach()
  add_library(${name}_metered STATIC ${ARG_SOURCES})
  target_include_directories(${name}_metered PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                             PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name}_metered PUBLIC vemt_boundary ${metered_deps})
  vemt_meter_target(${name}_metered)
endfunction()
