# Install rules of a system-wide install (`cmake --install build`, and the
# Debian packages of cmake/Packaging.cmake). Two components:
#   launcher  <prefix>/bin/zib-launcher                  the bootstrap on PATH
#             <prefix>/lib/zib-launcher/ZIB.launcher.app the shipped bundle (read-only;
#                                                        players run their own copy)
#             <prefix>/share/applications/zib-launcher.desktop
#             <prefix>/share/icons/hicolor/{48x48,128x128,256x256,scalable}/apps/
#             <prefix>/share/metainfo/com.zib.launcher.metainfo.xml
#             <prefix>/share/man/man1/zib-launcher.1.gz
#   tools     <prefix>/bin/zib-release, zib-patch (and their manual pages)
#             <prefix>/lib/zib-release-tools/lib/libexpapply.so
set(ZIB_INSTALL_BUNDLE "lib/zib-launcher/ZIB.launcher.app")
# a folder below lib/zib-release-tools: a library directly in a subfolder of lib/
# would make CPack add ldconfig calls, which a private library does not need
set(ZIB_INSTALL_TOOLS_LIB "lib/zib-release-tools/lib")

# --- launcher ----------------------------------------------------------------
# the bundle's RUNPATH is $ORIGIN wherever it lies: the build's file is the
# installed one (no padding for a rewrite at install time)
set_target_properties(ZIB.launcher PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
install(TARGETS zib-launcher RUNTIME DESTINATION bin COMPONENT launcher)
install(TARGETS ZIB.launcher RUNTIME DESTINATION "${ZIB_INSTALL_BUNDLE}/Contents/MacOS"
        COMPONENT launcher)
install(TARGETS expapply LIBRARY DESTINATION "${ZIB_INSTALL_BUNDLE}/Contents/MacOS"
        COMPONENT launcher NAMELINK_SKIP)
install(TARGETS respawner RUNTIME DESTINATION "${ZIB_INSTALL_BUNDLE}/Contents/Resources"
        COMPONENT launcher)
install(FILES "${ZIB_BUNDLE_DIR}/Contents/Info.plist" DESTINATION "${ZIB_INSTALL_BUNDLE}/Contents"
        COMPONENT launcher)
install(DIRECTORY "${ZIB_BUNDLE_DIR}/Contents/Resources/"
        DESTINATION "${ZIB_INSTALL_BUNDLE}/Contents/Resources" COMPONENT launcher
        PATTERN respawner EXCLUDE)

install(FILES "${ZIB_PACKAGING_OUT}/zib-launcher.desktop" DESTINATION share/applications
        COMPONENT launcher)
foreach(size ${ZIB_ICON_SIZES})
  install(FILES "${ZIB_PACKAGING_OUT}/icons/${size}/zib-launcher.png"
          DESTINATION "share/icons/hicolor/${size}x${size}/apps" COMPONENT launcher)
endforeach()
install(FILES "${ZIB_ICON_SVG}" DESTINATION share/icons/hicolor/scalable/apps COMPONENT launcher)
install(FILES "${ZIB_PACKAGING_OUT}/com.zib.launcher.metainfo.xml" DESTINATION share/metainfo
        COMPONENT launcher)
install(FILES "${ZIB_PACKAGING_OUT}/man/zib-launcher.1.gz" DESTINATION share/man/man1
        COMPONENT launcher)

# --- tools -------------------------------------------------------------------
set_target_properties(zib-patch PROPERTIES INSTALL_RPATH "$ORIGIN/../${ZIB_INSTALL_TOOLS_LIB}")
install(TARGETS zib-release zib-patch RUNTIME DESTINATION bin COMPONENT tools)
install(FILES "${ZIB_PACKAGING_OUT}/man/zib-release.1.gz" "${ZIB_PACKAGING_OUT}/man/zib-patch.1.gz"
        DESTINATION share/man/man1 COMPONENT tools)
install(TARGETS expapply LIBRARY DESTINATION "${ZIB_INSTALL_TOOLS_LIB}" COMPONENT tools
        NAMELINK_SKIP)

# --- Debian documentation of each package ------------------------------------
foreach(pair "launcher;zib-launcher" "tools;zib-release-tools")
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES "${CMAKE_SOURCE_DIR}/packaging/copyright"
                "${ZIB_PACKAGING_OUT}/doc/${package}/changelog.Debian.gz"
          DESTINATION "share/doc/${package}" COMPONENT ${component})
endforeach()
