# Debian packages, one per install component, named as Debian names a shared
# library's packages (the names are VEXIL_PACKAGE_NAMES, VexilPackageDocs):
#
#   libvexilerror1      runtime: libvexilError.so.1 alone
#   vexil-host-standin  host: the stand-in of the agent's libvexilCommon.so.1
#                       and libzubUtil.so.1, in /usr/lib/<arch>/vexilError/host,
#                       a directory the loader does not search: on an agent
#                       host it stands beside the agent's own libraries and
#                       never shadows or replaces them
#   libvexilerror-dev   development: headers, link names, CMake package,
#                       pkg-config file
#   vexil-report        tools: the report server side (when it is built); it
#                       links neither libvexilError nor the stand-in
#   vexil-agent-tool    agent: vexil-agent-tool, the library's calls and the
#                       settings check from the command line, on the library
#                       and the stand-in. A package of its own, not the
#                       library's: a library package holds the library alone,
#                       so that the next soname's can stand beside it
#
#   cpack -G DEB        (in the build directory)

set(CPACK_PACKAGE_NAME vexilError)
set(CPACK_PACKAGE_VENDOR "vexilError maintainers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VEXIL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Files are staged through DESTDIR, so the install-time prefix (in the
# pkg-config file) is the packaged one, not the staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
# Debian ships binaries stripped; the symbols that stay are the dynamic ones.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime host development agent)
if(TARGET vexil-report)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
# Inside the agent, libvexilError runs on the agent's own libraries: the
# runtime package does not pull the stand-in in. Building against the
# package, and the agent-side tool, need the stand-in; the server needs
# neither.
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime host)
set(CPACK_COMPONENT_AGENT_DEPENDS runtime host)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VEXIL_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VEXIL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

find_program(VEXIL_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(VEXIL_DPKG_SHLIBDEPS)
if(VEXIL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The package's own libraries are found where they were built; the
  # dependency on them is the component dependency above.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "")
  foreach(library vexilError vexilCommon zubUtil)
    get_target_property(dir ${library} BINARY_DIR)
    list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${dir})
  endforeach()
endif()

function(vexil_package_name component out)
  list(FIND VEXIL_PACKAGE_NAMES ${component} at)
  math(EXPR at "${at} + 1")
  list(GET VEXIL_PACKAGE_NAMES ${at} name)
  set(${out} ${name} PARENT_SCOPE)
endfunction()

vexil_package_name(runtime vexil_runtime_package)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${vexil_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS vexil-host-standin)
# shlibs file; the ldconfig calls come with the library under /usr/lib.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"library with which an agent's processes report their own troubles
libvexilError posts a process's error texts, crashes, core dumps, memory
map, log tail and kill-self reports, encrypted, to the agent's report
server.
.
It runs on the agent's own libvexilCommon.so.1 and libzubUtil.so.1, which
this package does not hold. Outside the agent, vexil-host-standin provides
a stand-in of them.")

vexil_package_name(host vexil_host_package)
set(CPACK_DEBIAN_HOST_PACKAGE_NAME ${vexil_host_package})
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_HOST_DESCRIPTION
"stand-in of the agent's libraries, for libvexilError outside the agent
libvexilCommon.so.1 and libzubUtil.so.1 as libvexilError expects the agent's
common-services and utility libraries to behave, for building, testing and
trying libvexilError and for vexil-report.
.
They are installed in /usr/lib/<arch>/vexilError/host, a directory of their
own that the dynamic loader never searches: on an agent's host they stand
beside the agent's own libraries of the same names and never shadow or
replace them. A program finds them only through its run path (the
pkg-config file and the CMake package give one) or LD_LIBRARY_PATH.")

vexil_package_name(development vexil_development_package)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${vexil_development_package})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"development files for libvexilError
Headers (<vexil/ReportError.h>, and under vexil/host/ the declarations of the
agent's libraries as libvexilError calls them), link names, the CMake package
vexilError (find_package(vexilError CONFIG), target vexilError::vexilError)
and the pkg-config file vexilError.pc, both linking the stand-in of the
agent's libraries.")

vexil_package_name(agent vexil_agent_package)
set(CPACK_DEBIAN_AGENT_PACKAGE_NAME ${vexil_agent_package})
set(CPACK_DEBIAN_AGENT_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_AGENT_DESCRIPTION
"libvexilError driven from the command line
vexil-agent-tool send makes one of libvexilError's calls as an agent process
would (an error, a crash, a log tail, a kill-self report, a dump, the memory
map), and vexil-agent-tool check says what stands between an application's
reports and the server, from its report settings and two probes.
.
It runs on libvexilError and the stand-in of the agent's libraries
(vexil-host-standin).")

vexil_package_name(tools vexil_tools_package)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${vexil_tools_package})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
"report server side of libvexilError
vexil-report serve receives and stores the reports that libvexilError posts,
vexil-report decode prints a captured body or kill-self cache file, and
vexil-report stack reads a core dump. It carries neither libvexilError nor
the stand-in of the agent's libraries: its send and check commands run
vexil-agent-tool, of the package of that name, when it is installed.
.
It installs vexil-report serve as a system service: the unit
vexil-report.service, its system user vexil-report, sample settings in
/etc/vexil-report/serve.conf (with no payload key: the service starts once
one is set) and a logrotate file for the journal.")
# The service's conffiles and maintainer scripts (VexilService.cmake), with
# the modes dpkg expects of them; the user comes from systemd-sysusers, or
# adduser where there is none.
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA "${VEXIL_SERVICE_CONTROL}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "systemd | adduser")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "logrotate, ${vexil_agent_package}")

include(CPack)
