# The Debian package of the native build (cpack -G DEB in the build tree): zke in /usr/bin,
# stripped, the zke-serve service and its configuration /etc/zke/serve.conf. The service's files
# are a component of their own that only the package installs: `cmake --install` of the tree
# into a prefix lays out bin/zke alone, and never writes to /etc.
set(ZKE_PACKAGING "${CMAKE_SOURCE_DIR}/packaging")
install(FILES "${ZKE_PACKAGING}/serve.conf" DESTINATION /etc/zke COMPONENT service EXCLUDE_FROM_ALL
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES "${ZKE_PACKAGING}/zke-serve.service" DESTINATION /lib/systemd/system COMPONENT service
        EXCLUDE_FROM_ALL)
install(FILES "${CMAKE_SOURCE_DIR}/README.md" "${CMAKE_SOURCE_DIR}/docs/collector.md" DESTINATION share/doc/zke
        COMPONENT service EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zke)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ZKExHand crash reports: the collector (zke serve) and the desk tool")
set(CPACK_PACKAGE_CONTACT "ZKExHand developers <zke@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};ZKExHand;Unspecified;/" "${CMAKE_BINARY_DIR};ZKExHand;service;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The libraries zke links, by dpkg-shlibdeps; adduser for the service's user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${ZKE_PACKAGING}/conffiles;${ZKE_PACKAGING}/postinst;${ZKE_PACKAGING}/prerm;${ZKE_PACKAGING}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
