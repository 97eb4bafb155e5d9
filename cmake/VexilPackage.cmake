# Debian packages, one per install component, named as Debian names a shared
# library's packages:
#
#   libvexilerror1      runtime: libvexilError.so.1 and the stand-in host
#                       libraries libvexilCommon.so.1, libzubUtil.so.1
#   libvexilerror-dev   development: headers, link names, CMake package,
#                       pkg-config file
#   vexil-report        tools: the report server side (when it is built)
#
#   cpack -G DEB        (in the build directory)

set(VEXIL_PACKAGE_MAINTAINER "vexilError maintainers <vexil-dev@localhost>"
    CACHE STRING "Maintainer field of the Debian packages")
set(VEXIL_PACKAGE_RELEASE "1" CACHE STRING "Debian revision of the packages")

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
set(CPACK_COMPONENTS_ALL runtime development)
if(TARGET vexil-report)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)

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

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvexilerror1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# shlibs file; the ldconfig calls come with the libraries under /usr/lib.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"library with which an agent's processes report their own troubles
libvexilError posts a process's error texts, crashes, core dumps, memory
map, log tail and kill-self reports, encrypted, to the agent's report
server.
.
The package also holds libvexilCommon.so.1 and libzubUtil.so.1, a stand-in
implementation of the agent's own common-services and utility libraries for
building and trying libvexilError outside the agent; inside the agent its
own libraries take their place.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvexilerror-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"development files for libvexilError
Headers (ReportError.h, and under host/ the declarations of the stand-in
agent libraries), link names, the CMake package vexilError
(find_package(vexilError CONFIG), target vexilError::vexilError) and the
pkg-config file vexilError.pc.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vexil-report)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
"report server side of libvexilError
vexil-report serve receives and stores the reports that libvexilError posts,
vexil-report decode prints a captured body or kill-self cache file, and
vexil-report send drives the library from the command line.")

include(CPack)
