# The Debian package: cpack -G DEB in the build folder gives korvo-tuio_VERSION_ARCH.deb, every component
# installed under /usr (the user unit and the udev rule where systemd and udev read them, the login entry
# in /etc/xdg/autostart), with the library dependencies that dpkg-shlibdeps finds.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvo-tuio)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the Korvo TUIO developers")
# The maintainer line of the package: whoever publishes it sets it when configuring
# (-DKORVO_PACKAGE_MAINTAINER="Name <address>"); the default names nobody in particular.
set(KORVO_PACKAGE_MAINTAINER "Korvo TUIO developers <korvo-tuio@example.org>" CACHE STRING
    "Maintainer of the Debian package: Name <address>")
set(CPACK_PACKAGE_CONTACT "${KORVO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "touch screen to TUIO bridge with a tray icon")
# The long description; CPack puts the summary above it as the synopsis.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "Korvo TUIO turns every contact on a Linux touch screen into a TUIO 1.1\n"
       "cursor (/tuio/2Dcur over UDP, by default to 127.0.0.1:3333) for TUIO\n"
       "clients: multitouch tables, installations, browsers. Its driver helper\n"
       "znkorvowu reads any touch screen the kernel knows; the tray program sets\n"
       "the destination and the mouse emulation. Includes the tuiomonitor tool,\n"
       "which prints the cursors it receives.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The project's own library lives in the package's private folder; dpkg-shlibdeps must find it there.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}/driver")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/debian/postinst"
                                       "${PROJECT_SOURCE_DIR}/packaging/debian/postrm"
                                       "${PROJECT_SOURCE_DIR}/packaging/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Staged with DESTDIR, so that the files written at install time see /usr as their prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# The copyright and changelog files every Debian package carries, compressed as Debian wants (gzip -9n).
# (component "docs": a cmake --install of single components leaves them out).
set(KORVO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/korvo-tuio)
find_program(GZIP_PROGRAM gzip REQUIRED)
# The changelog's trailer names the maintainer set above.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
                   COMMAND ${GZIP_PROGRAM} -9n -c ${PROJECT_BINARY_DIR}/changelog > ${PROJECT_BINARY_DIR}/changelog.gz
                   DEPENDS ${PROJECT_BINARY_DIR}/changelog VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${KORVO_DOC_DIR} COMPONENT docs)
include(CPack)
