# The Debian package: `cpack -G DEB` in the build folder packs what `cmake --install` lays out.
# Every file has an absolute destination (the paths table's), so the package is not relocatable.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ravelock-pathmoor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Ostrelle Pathmoor developers <pathmoor@ostrelle.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VPN client with a socket-activated privileged helper")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The runtime libraries of the helper (lwIP for its web-request child) and the application
# (libarchive for connection bundles, libsecret for the keychain); polkitd, which answers the
# authorization checks, pkexec, which runs the helper's installer for the application, and
# adduser, with which the maintainer scripts make the application's system group.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libqt6core6, libqt6network6, libqt6widgets6, libqt6dbus6, libplist3, libssl3, libmnl0, libsystemd0, liblwip0, libarchive13, libsecret-1-0, polkitd, pkexec, adduser")
# The maintainer scripts, not the packed files, give the application program its set-group-ID
# group (a statoverride), as Debian packages do with a group they create.
set(CPACK_CUSTOM_INSTALL_VARIABLES "PATHMOOR_PACKAGING=ON")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
