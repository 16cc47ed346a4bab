# vemt_add_library(NAME SOURCES ... [DEPENDS ...] [PLAIN_SOURCES ...] [PLAIN_DEPENDS ...])
#
# Builds one folder's library twice from the same sources:
#   NAME          plain, for hosts, tools and unit tests;
#   NAME_metered  metered, for linking into a module (see vemt_meter_target).
# DEPENDS names other vemt libraries; the metered build links their metered builds.
# PLAIN_SOURCES and PLAIN_DEPENDS go into the plain build only: code a module must not carry
# (it would bring a dependency other than the C++ standard library and libc).
# Public headers live in the folder's include/; they are installed into the prefix's include/.
# The metered build is installed and exported as vemt::<NAME without vemt_>_metered (an alias
# of the same name serves builds that add this tree as a subdirectory).
function(vemt_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PLAIN_SOURCES;PLAIN_DEPENDS" ${ARGN})
  set(public_headers $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
                     $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

  add_library(${name} STATIC ${ARG_SOURCES} ${ARG_PLAIN_SOURCES})
  target_include_directories(${name} PUBLIC ${public_headers}
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC vemt_boundary ${ARG_DEPENDS} ${ARG_PLAIN_DEPENDS})

  set(metered_deps)
  foreach(dep IN LISTS ARG_DEPENDS)
    list(APPEND metered_deps ${dep}_metered)
  endforeach()
  add_library(${name}_metered STATIC ${ARG_SOURCES})
  target_include_directories(${name}_metered PUBLIC ${public_headers}
                                             PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name}_metered PUBLIC vemt_boundary ${metered_deps})
  vemt_meter_target(${name}_metered)

  string(REGEX REPLACE "^vemt_" "" short_name ${name})
  set_target_properties(${name}_metered PROPERTIES EXPORT_NAME ${short_name}_metered)
  add_library(vemt::${short_name}_metered ALIAS ${name}_metered)
  install(TARGETS ${name}_metered EXPORT vemtTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}/vemt)
  install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endfunction()
