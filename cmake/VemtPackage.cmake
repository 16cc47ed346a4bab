# The installed package: `find_package(vemt CONFIG REQUIRED)` gives the exported vemt:: targets
# (boundary, metering pass and runtime, the module's own standard library, metered libraries,
# module kit, host runtime, the vemt command) and vemt_add_module.
include(CMakePackageConfigHelpers)

set(VEMT_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vemt)
install(EXPORT vemtTargets NAMESPACE vemt:: DESTINATION ${VEMT_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vemtConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vemtConfig.cmake INSTALL_DESTINATION ${VEMT_PACKAGE_DIR})
# Modules built against another version may meter differently, so only the same minor version
# matches.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vemtConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
# What vemt_add_module guarantees, with the note's source and the digest of the pass sources.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/vemtPassVersion.cmake
     CONTENT "set(VEMT_METERING_PASS_VERSION @VEMT_METERING_PASS_VERSION@)\n" @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vemtConfig.cmake ${PROJECT_BINARY_DIR}/vemtConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/VemtModule.cmake ${CMAKE_CURRENT_LIST_DIR}/VemtProfile.cmake
              ${CMAKE_CURRENT_LIST_DIR}/VemtModuleUnit.cmake
              ${CMAKE_CURRENT_LIST_DIR}/VemtModuleGuarantees.cmake
              ${CMAKE_CURRENT_LIST_DIR}/VemtUnitClosure.cmake
              ${PROJECT_BINARY_DIR}/vemtPassVersion.cmake
              ${PROJECT_SOURCE_DIR}/metering/runtime/build_note.cpp
        DESTINATION ${VEMT_PACKAGE_DIR})

# The same contents as a Debian package: `cpack -G DEB` in the build folder, then
# `apt install ./vemt_*.deb`. It installs under /usr; modules are compiled with clang 14.
if(PROJECT_IS_TOP_LEVEL)
  set(CPACK_PACKAGE_NAME vemt)
  set(CPACK_PACKAGE_VENDOR "vemt maintainers")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "Metered knapsack algorithm modules: build kit, pass plugin, host runtime and vemt command")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "vemt maintainers")
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "clang-14, llvm-14, libc6, libgcc-s1, libstdc++6, libseccomp2, zlib1g, libjs-chart.js")
  include(CPack)
endif()
