# The installed package: `find_package(vemt CONFIG REQUIRED)` gives the exported vemt:: targets
# (boundary, metering pass and runtime, metered libraries, module kit, host runtime, the vemt
# command) and vemt_add_module.
include(CMakePackageConfigHelpers)

set(VEMT_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vemt)
install(EXPORT vemtTargets NAMESPACE vemt:: DESTINATION ${VEMT_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vemtConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vemtConfig.cmake INSTALL_DESTINATION ${VEMT_PACKAGE_DIR})
# Modules built against another version may meter differently, so only the same minor version
# matches.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vemtConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vemtConfig.cmake ${PROJECT_BINARY_DIR}/vemtConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/VemtModule.cmake ${CMAKE_CURRENT_LIST_DIR}/VemtProfile.cmake
        DESTINATION ${VEMT_PACKAGE_DIR})
