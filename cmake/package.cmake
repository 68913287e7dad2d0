# The Debian package (scripts/package.sh): what goes into it beside the install rules
# of CMakeLists.txt, and CPack's DEB settings. Included with ZELBRA_BUILD_APP only.
set(ZELBRA_PACKAGE_MAINTAINER "zelbra <desktop@zelbra.app>" CACHE STRING "Maintainer field of the Debian package")

# The application's icon for menus and docks: the tray's glyph (src/tray/tray_icon.cpp)
# as a drawing, since the tray draws its own in code.
install(FILES packaging/app.zelbra.desktop.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES packaging/app.zelbra.desktop.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Debian's documentation: the copyright file, the changelog and the manual page (in
# Polish, as the app's own texts), the last two gzip-compressed
# without a time stamp (-n) so the same input gives the same package.
set(ZELBRA_PACKAGE_DOC ${CMAKE_INSTALL_DATADIR}/doc/zelbra-desktop)
install(FILES packaging/copyright DESTINATION ${ZELBRA_PACKAGE_DOC})
# One entry for this version; its date is SOURCE_DATE_EPOCH's (scripts/package.sh sets it
# to the last commit's) when set, so the package does not change with the build's time.
set(ZELBRA_DEB_RELEASE 1)
set(ZELBRA_DEB_VERSION ${PROJECT_VERSION}-${ZELBRA_DEB_RELEASE})
string(TIMESTAMP ZELBRA_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/changelog.Debian.in ${CMAKE_BINARY_DIR}/packaging/changelog.Debian @ONLY)
find_program(GZIP_PROGRAM gzip REQUIRED)
set(ZELBRA_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
set(ZELBRA_MAN_PAGE_GZ ${CMAKE_BINARY_DIR}/packaging/zelbra-desktop.1.gz)
add_custom_command(
  OUTPUT ${ZELBRA_CHANGELOG_GZ} ${ZELBRA_MAN_PAGE_GZ}
  COMMAND sh -c "${GZIP_PROGRAM} -9n < '${CMAKE_BINARY_DIR}/packaging/changelog.Debian' > '${ZELBRA_CHANGELOG_GZ}'"
  COMMAND sh -c "${GZIP_PROGRAM} -9n < '${CMAKE_SOURCE_DIR}/packaging/zelbra-desktop.1' > '${ZELBRA_MAN_PAGE_GZ}'"
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian ${CMAKE_SOURCE_DIR}/packaging/zelbra-desktop.1
  COMMENT "Compressing the Debian changelog and the manual page"
  VERBATIM)
add_custom_target(zelbra_package_docs ALL DEPENDS ${ZELBRA_CHANGELOG_GZ} ${ZELBRA_MAN_PAGE_GZ})
install(FILES ${ZELBRA_CHANGELOG_GZ} DESTINATION ${ZELBRA_PACKAGE_DOC})
install(FILES ${ZELBRA_MAN_PAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The FFI library carries code under many licences; its wheel ships their texts.
if(ZELBRA_LIVEKIT)
  file(GLOB ZELBRA_LIVEKIT_WHEEL ${ZELBRA_LIVEKIT_DIR}/wheel/livekit-*.whl)
  if(ZELBRA_LIVEKIT_WHEEL)
    list(GET ZELBRA_LIVEKIT_WHEEL 0 ZELBRA_LIVEKIT_WHEEL)
    set(ZELBRA_LIVEKIT_NOTICES ${CMAKE_BINARY_DIR}/packaging/livekit)
    file(ARCHIVE_EXTRACT INPUT ${ZELBRA_LIVEKIT_WHEEL} DESTINATION ${ZELBRA_LIVEKIT_NOTICES}
         PATTERNS livekit/rtc/resources/LICENSE.md)
    install(FILES ${ZELBRA_LIVEKIT_NOTICES}/livekit/rtc/resources/LICENSE.md
            DESTINATION ${ZELBRA_PACKAGE_DOC} RENAME liblivekit_ffi-licenses.md)
  else()
    message(WARNING "package: no LiveKit wheel in ${ZELBRA_LIVEKIT_DIR}/wheel; the package will lack the FFI library's licence texts")
  endif()
endif()
# lintian's reading of what cannot change here (the reasons are in the file).
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME zelbra-desktop)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelbra-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR zelbra)
set(CPACK_PACKAGE_CONTACT ${ZELBRA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debian's own names: zelbra-desktop_0.1.18-1_amd64.deb, and
# zelbra-desktop-dbgsym_0.1.18-1_amd64.ddeb for the symbols.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZELBRA_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZELBRA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://zelbra.app)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "companion app for live online lessons")
# CPack puts the summary first, indents the lines and turns the empty one into " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "zelbra Desktop signs a student in with their tutoring-platform account and
keeps the computer ready for the lesson. During a lesson the teacher may
see the student's screen and take control of it, only after the student
agrees in a window of the app; the student can end it at any time.

The app runs in an X11 session.")
# The binary loses its debug information into a -dbgsym package, found by build id
# (there is some only in a build with -g: RelWithDebInfo, as scripts/package.sh configures).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# Library dependencies from dpkg-shlibdeps; the FFI library is private to the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS usr/lib/zelbra-desktop)
# What the binary runs rather than links: xdg-open opens the sign-in page and links in
# the browser. The Secret Service keeps the sign-in across restarts (any provider does);
# desktop-file-utils' trigger registers the zelbra: scheme. On Wayland the screen and
# input come through the desktop portal (its desktop's back end brings the dialog) and
# the frames through the PipeWire daemon.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "gnome-keyring | org.freedesktop.secrets, desktop-file-utils, xdg-desktop-portal, pipewire")
# Directories the install creates are 0755 whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
