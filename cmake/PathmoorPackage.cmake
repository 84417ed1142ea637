# The Debian packages: `cpack -G DEB` in the build folder packs the install component "main" (the
# package's programs and files at Debian's paths: cmake/PathmoorPackagePrograms.cmake) into
# ravelock-pathmoor, and "dbgsym" (their debug information) into ravelock-pathmoor-dbgsym.
# `cmake --install` lays down neither. Every file has an absolute destination, so the packages
# are not relocatable.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ravelock-pathmoor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Ostrelle Pathmoor developers <pathmoor@ostrelle.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_SET_DESTDIR ON)
# Nothing under the default prefix (/usr/local), not even the empty folder cpack would make there.
set(CPACK_INSTALL_PREFIX /)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL main dbgsym)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_MAIN_PACKAGE_NAME ravelock-pathmoor)
set(CPACK_DEBIAN_MAIN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_MAIN_DESCRIPTION "VPN client with a socket-activated privileged helper
Ravelock Pathmoor is a desktop VPN client. Its tray application keeps the
user's connection profiles, connects and disconnects them, asks for
credentials and certificate decisions, and shows each connection's state,
traffic and log. A privileged helper, which systemd starts through its socket
when the first client connects, runs the vendor's SSL VPN protocol and OpenVPN
connections and makes the host's addresses, routes, DNS servers and proxies
follow the tunnel.
.
The application is set-group-ID to the system group pathmoor-client, which
the helper demands of its clients.")
# The libraries every program links come from dpkg-shlibdeps; these are what the programs run:
# polkitd answers the helper's authorization checks, pkexec runs the helper's installer for the
# application, adduser makes the application's system group in the maintainer scripts, and the
# distribution's openvpn is the OpenVPN program the helper runs (helper/openvpn/QFOpenVPNProgram.h).
set(CPACK_DEBIAN_MAIN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_MAIN_PACKAGE_DEPENDS "polkitd, pkexec, adduser, openvpn")
# The maintainer scripts, not the packed files, give the application program its set-group-ID
# group (a statoverride), as Debian packages do with a group they create. The signing anchor is
# the one file in /etc: the administrator's to change.
set(CPACK_DEBIAN_MAIN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)

set(CPACK_DEBIAN_DBGSYM_PACKAGE_NAME ravelock-pathmoor-dbgsym)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DBGSYM_DESCRIPTION "debug symbols for ravelock-pathmoor
The debug information of the programs in ravelock-pathmoor, which the package
carries stripped: the helper, the application and the helper's installer.")
set(CPACK_DEBIAN_DBGSYM_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DBGSYM_DEPENDS main)

# The documentation Debian asks of every package: the copyright, and the changelog compressed as
# dpkg's tools compress it (no name or time in the gzip header, so builds agree). The debug package
# shares the main package's folder, on which it depends, as debhelper's debug packages do.
set(doc ${PATHMOOR_PACKAGE_DIR}/doc)
add_custom_command(OUTPUT ${doc}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${doc}
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${doc}/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
    COMMENT "Compressing the package's changelog")
add_custom_target(package_changelog ALL DEPENDS ${doc}/changelog.gz)
file(MAKE_DIRECTORY ${doc})
file(CREATE_LINK ravelock-pathmoor ${doc}/ravelock-pathmoor-dbgsym SYMBOLIC)
# lintian's overrides, each with the reason beside it.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION /usr/share/lintian/overrides RENAME ravelock-pathmoor COMPONENT main
        EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${doc}/changelog.gz
        DESTINATION /usr/share/doc/ravelock-pathmoor COMPONENT main EXCLUDE_FROM_ALL)
install(FILES ${doc}/ravelock-pathmoor-dbgsym DESTINATION /usr/share/doc
        COMPONENT dbgsym EXCLUDE_FROM_ALL)

include(CPack)
