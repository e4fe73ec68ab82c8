# What `cmake --install` puts in place, and the Debian package that CPack makes of it:
#   <prefix>/bin/realtime-server                       the service (the package's prefix is /usr)
#   <prefix>/lib/systemd/system/realtime-server.service   its hardened unit
#   /etc/realtime-server/config.yaml.example           every key, commented (the package's conffile)
#   /opt/corvane/palendrix/microservices/realtime/configs/ the fixed configuration directory the
#       service reads, with a link to the example; the operator's config.yaml there belongs to
#       the operator, never to the package
#   <prefix>/share/doc/realtime-server/                README.md and docs/, copyright, changelog
#   <prefix>/share/man/man8/realtime-server.8.gz       the manual page
#   <prefix>/share/lintian/overrides/realtime-server   the checks that the fixed directory fails
# Package: `cpack -G DEB` in the build directory (realtime-server_<version>_<arch>.deb, and the
# split-off debug symbols in realtime-server-dbgsym_<version>_<arch>.ddeb).
include(GNUInstallDirs)

set(REALTIME_CONFIG_DIR "/opt/corvane/palendrix/microservices/realtime/configs")
set(REALTIME_EXAMPLE "/etc/realtime-server/config.yaml.example")
set(REALTIME_MAINTAINER "realtime-server maintainers <realtime-server@example.org>"
    CACHE STRING "Maintainer of the Debian package: name <address>")
# Left by preinst for postinst when the package is installed over a removed version's conffiles.
set(REALTIME_REINSTALL_MARK "/run/realtime-server.dpkg-reinstall")
set(REALTIME_USER "realtime-server")
set(REALTIME_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/realtime-server)
set(packaging_dir ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The unit names the binary by its installed path, which depends on the prefix at install time
# (cpack installs with /usr, a plain `cmake --install` with /usr/local unless told otherwise).
install(CODE "
  set(REALTIME_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(REALTIME_USER \"${REALTIME_USER}\")
  set(REALTIME_CONFIG_DIR \"${REALTIME_CONFIG_DIR}\")
  configure_file(\"${packaging_dir}/realtime-server.service.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/packaging/realtime-server.service\" @ONLY)
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/realtime-server.service
        DESTINATION lib/systemd/system)

install(FILES ${packaging_dir}/config.yaml.example DESTINATION /etc/realtime-server)
# The directory the service reads (the unit names it in ReadOnlyPaths, so it must exist), with the
# example at hand where config.yaml goes.
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${REALTIME_CONFIG_DIR}\")
  file(CREATE_LINK ${REALTIME_EXAMPLE} \"\$ENV{DESTDIR}${REALTIME_CONFIG_DIR}/config.yaml.example\" SYMBOLIC)
")
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION ${REALTIME_DOCDIR})
install(FILES ${packaging_dir}/debian/copyright DESTINATION ${REALTIME_DOCDIR})
install(FILES ${packaging_dir}/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME realtime-server)

# The changelog and the manual page, compressed as Debian wants them (gzip -9n: no name, no time,
# so that the same source gives the same package).
string(TIMESTAMP REALTIME_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${packaging_dir}/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog @ONLY)
configure_file(${packaging_dir}/realtime-server.8 ${CMAKE_CURRENT_BINARY_DIR}/packaging/realtime-server.8 @ONLY)
foreach(doc changelog realtime-server.8)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/packaging/${doc}.gz
                     COMMAND gzip -9nc ${CMAKE_CURRENT_BINARY_DIR}/packaging/${doc} > ${CMAKE_CURRENT_BINARY_DIR}/packaging/${doc}.gz
                     DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/${doc} VERBATIM)
endforeach()
add_custom_target(package_docs ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
                                           ${CMAKE_CURRENT_BINARY_DIR}/packaging/realtime-server.8.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${REALTIME_DOCDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/realtime-server.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/docs)
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/docs/ DESTINATION ${REALTIME_DOCDIR}/docs)
endif()

# Debian package. The runtime dependencies are what dpkg-shlibdeps finds in the binary, plus
# adduser for the system user.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME realtime-server)
set(CPACK_PACKAGE_VERSION ${REALTIME_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "${REALTIME_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live telephony call dashboards over WebSocket")
set(CPACK_PACKAGE_DESCRIPTION "Keeps a call-state store in Redis (reached through Redis Sentinel)
from published call events, and serves authorized browser dashboards a
snapshot of the current calls and then the live events over WebSocket.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "redis-sentinel")
# Stripped binary; its debug symbols go to the -dbgsym package (found by build id).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_STRIP_FILES OFF)
configure_file(${packaging_dir}/debian/conffiles.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/debian/conffiles @ONLY)
foreach(script preinst postinst prerm postrm)
  configure_file(${packaging_dir}/debian/${script}.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/debian/${script}
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/debian/conffiles ${CMAKE_CURRENT_BINARY_DIR}/packaging/debian/preinst
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/debian/postinst
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/debian/prerm ${CMAKE_CURRENT_BINARY_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Only the service's own files: no test or benchmark target installs anything.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_CURRENT_BINARY_DIR};${PROJECT_NAME};ALL;/")
include(CPack)
