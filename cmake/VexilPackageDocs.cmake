# Each Debian package's own share/doc/<package>: the copyright file and the
# Debian changelog (gzip -9n, so that the same source gives the same bytes).
# VEXIL_PACKAGE_NAMES maps the install components to package names; it is
# shared with VexilPackage.cmake.

set(VEXIL_PACKAGE_MAINTAINER "vexilError maintainers <vexil-dev@localhost>"
    CACHE STRING "Maintainer field of the Debian packages")
set(VEXIL_PACKAGE_RELEASE "1" CACHE STRING "Debian revision of the packages")
# The date of the changelog entry: the last commit's when there is one, so
# that a rebuild gives the same packages.
set(VEXIL_PACKAGE_DATE "" CACHE STRING "RFC 2822 date of the changelog entry")

set(VEXIL_PACKAGE_NAMES
    runtime libvexilerror${PROJECT_VERSION_MAJOR}
    host vexil-host-standin
    development libvexilerror-dev
    tools vexil-report
    agent vexil-agent-tool)

set(vexil_changelog_date "${VEXIL_PACKAGE_DATE}")
if(NOT vexil_changelog_date)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%aD
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE vexil_changelog_date OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
  endif()
endif()
if(NOT vexil_changelog_date)
  set(vexil_changelog_date "Thu, 24 Dec 2026 00:00:00 +0000")
endif()

set(vexil_doc_targets "")
list(LENGTH VEXIL_PACKAGE_NAMES vexil_pairs)
math(EXPR vexil_last "${vexil_pairs} - 1")
foreach(i RANGE 0 ${vexil_last} 2)
  math(EXPR j "${i} + 1")
  list(GET VEXIL_PACKAGE_NAMES ${i} component)
  list(GET VEXIL_PACKAGE_NAMES ${j} package)
  if(component STREQUAL "tools" AND NOT TARGET vexil-report)
    continue()
  endif()
  set(VEXIL_CHANGELOG_PACKAGE ${package})
  set(VEXIL_CHANGELOG_VERSION ${PROJECT_VERSION}-${VEXIL_PACKAGE_RELEASE})
  set(VEXIL_CHANGELOG_MAINTAINER "${VEXIL_PACKAGE_MAINTAINER}")
  set(VEXIL_CHANGELOG_DATE "${vexil_changelog_date}")
  set(dir ${PROJECT_BINARY_DIR}/package-doc/${package})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${dir}/changelog.Debian @ONLY)
  add_custom_command(
    OUTPUT ${dir}/changelog.Debian.gz
    COMMAND gzip -9nkf ${dir}/changelog.Debian
    DEPENDS ${dir}/changelog.Debian
    VERBATIM)
  list(APPEND vexil_doc_targets ${dir}/changelog.Debian.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${dir}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component})
endforeach()
# The operator's manual beside the service it describes.
if(TARGET vexil-report)
  list(FIND VEXIL_PACKAGE_NAMES tools at)
  math(EXPR at "${at} + 1")
  list(GET VEXIL_PACKAGE_NAMES ${at} package)
  set(dir ${PROJECT_BINARY_DIR}/package-doc/${package})
  configure_file(${PROJECT_SOURCE_DIR}/docs/operations.md ${dir}/operations.md COPYONLY)
  add_custom_command(
    OUTPUT ${dir}/operations.md.gz
    COMMAND gzip -9nkf ${dir}/operations.md
    DEPENDS ${dir}/operations.md
    VERBATIM)
  list(APPEND vexil_doc_targets ${dir}/operations.md.gz)
  install(FILES ${dir}/operations.md.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT tools)
endif()
add_custom_target(vexil-package-docs ALL DEPENDS ${vexil_doc_targets})
