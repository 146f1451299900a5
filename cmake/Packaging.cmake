# The Debian packages, made by `cpack` in the build folder (scripts/package):
#   zib-launcher       the launcher component of cmake/Install.cmake
#   zib-release-tools  the tools component
# into build/packages/. Dependencies come from the shared libraries the
# binaries use (dpkg-shlibdeps). The version is the launcher's.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zib-launcher)
set(CPACK_PACKAGE_VENDOR "ZIB")
set(CPACK_PACKAGE_VERSION "${ZIB_CI_BUILD_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL launcher tools)
set(CPACK_COMPONENTS_GROUPING IGNORE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZIB_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ZIB_APP_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# libexpapply.so is private to each package (no SONAME, found by RPATH)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    "${CMAKE_BINARY_DIR}/lib" "${ZIB_BUNDLE_DIR}/Contents/MacOS")

set(CPACK_DEBIAN_LAUNCHER_PACKAGE_NAME zib-launcher)
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_DEPENDS "hicolor-icon-theme")
set(CPACK_COMPONENT_LAUNCHER_DESCRIPTION
    "${ZIB_APP_NAME}: install, update and start the game
The launcher keeps the game client and the game content up to date from the
publisher's servers and starts the game. Each player runs a copy of the
launcher in their own data folder, which updates itself; the zib-launcher
command makes and refreshes that copy.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zib-release-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "publisher tools of the ZIB launcher
zib-release writes everything a CDN serves to the ZIB launcher: full and
incremental packages, manifests and the URL configuration. zib-patch makes,
applies and describes the binary patches between two releases.")

include(CPack)
