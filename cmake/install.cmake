# Install rules of the C interface: libvyx.so (with its SONAME), include/vyx/vyx.h, the
# pkg-config file and the CMake package (find_package(vyx) gives vyx::vyx). Every file is
# relocatable: `cmake --install <build> --prefix <dir>` may choose any prefix.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
install(TARGETS vyx LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/vyx/vyx.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vyx)
# The installed files find the prefix from where they lie.
file(RELATIVE_PATH VYX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
file(RELATIVE_PATH VYX_CONFIG_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/cmake/vyx /prefix)
configure_file(${CMAKE_SOURCE_DIR}/cmake/vyx.pc.in ${CMAKE_BINARY_DIR}/vyx.pc @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/vyxConfig.cmake.in ${CMAKE_BINARY_DIR}/vyxConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/vyxConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/vyx.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES ${CMAKE_BINARY_DIR}/vyxConfig.cmake ${CMAKE_BINARY_DIR}/vyxConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vyx)
