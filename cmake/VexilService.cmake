# vexil-report serve as a Debian service (the tools component, server/dist/):
#
#   /usr/lib/systemd/system/vexil-report.service   the unit
#   /usr/lib/sysusers.d/vexil-report.conf          its system user
#   /etc/vexil-report/serve.conf                   sample settings, no key
#   /etc/logrotate.d/vexil-report                  the journal's rotation
#   /usr/share/doc/vexil-report/operations.md.gz   (VexilPackageDocs)
#
# VEXIL_SERVICE_CONTROL: the package's conffiles and maintainer scripts,
# for VexilPackage.cmake.

set(vexil_dist ${PROJECT_SOURCE_DIR}/server/dist)
# systemd looks in /usr/lib for the units and users of packages; under any
# other prefix they land in the prefix, for the operator to link or copy.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(vexil_systemd_libdir /usr/lib)
else()
  set(vexil_systemd_libdir lib)
endif()

set(VEXIL_SERVICE_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(VEXIL_SERVICE_CONF ${CMAKE_INSTALL_FULL_SYSCONFDIR}/vexil-report/serve.conf)
set(VEXIL_SERVICE_DOCDIR ${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/vexil-report)
configure_file(${vexil_dist}/vexil-report.service.in
               ${PROJECT_BINARY_DIR}/service/vexil-report.service @ONLY)

install(FILES ${PROJECT_BINARY_DIR}/service/vexil-report.service
  DESTINATION ${vexil_systemd_libdir}/systemd/system
  COMPONENT tools)
install(FILES ${vexil_dist}/vexil-report.sysusers
  DESTINATION ${vexil_systemd_libdir}/sysusers.d
  RENAME vexil-report.conf
  COMPONENT tools)
# The settings will hold the payload key: root's alone until postinst gives
# the service's group read access.
install(FILES ${vexil_dist}/serve.conf
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/vexil-report
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
  COMPONENT tools)
install(FILES ${vexil_dist}/vexil-report.logrotate
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d
  RENAME vexil-report
  COMPONENT tools)

# What dpkg keeps of an operator's edits: every file under /etc.
set(vexil_control ${PROJECT_BINARY_DIR}/package-control/vexil-report)
file(WRITE ${vexil_control}/conffiles
     "${VEXIL_SERVICE_CONF}\n${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d/vexil-report\n")
set(VEXIL_SERVICE_CONTROL ${vexil_control}/conffiles ${vexil_dist}/postinst ${vexil_dist}/prerm
                          ${vexil_dist}/postrm)
