# Install layout, the CMake package and the pkg-config file.
#
#   include/vexil/ReportError.h           the library's interface, included
#                                         as <vexil/ReportError.h> or, with
#                                         include/vexil on the path, as
#                                         "ReportError.h"
#   include/vexil/host/{vexilCommon,zubUtil}/*.h
#                                         the stand-in of the agent's own
#                                         libraries, as the library sees them
#   lib/libvexilError.so*
#   lib/vexilError/host/libvexilCommon.so*, libzubUtil.so*
#                                         the stand-in, in a directory of its
#                                         own that the loader never searches:
#                                         it cannot shadow the agent's own
#                                         libraries of the same names
#   lib/cmake/vexilError/                 find_package(vexilError CONFIG)
#   lib/pkgconfig/vexilError.pc
#   bin/vexil-report, share/man/man1/vexil-report.1.gz
#   libexec/vexil-report/vexil-core-reader  the core reader the server runs
#   bin/vexil-agent-tool, share/man/man1/vexil-agent-tool.1.gz
#   the service's unit, user, sample settings and logrotate file
#                                         (VexilService.cmake)
#   share/doc/<package>/copyright, changelog.Debian.gz
#
# Components: runtime (libvexilError), host (the stand-in libraries),
# development (headers, link names, package files), tools (vexil-report, which
# links neither the library nor the stand-in), agent (vexil-agent-tool, which
# runs on both).

include(CMakePackageConfigHelpers)

set(VEXIL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vexilError)
set(VEXIL_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/vexil)
set(VEXIL_INSTALL_HOSTLIBDIR ${CMAKE_INSTALL_LIBDIR}/vexilError/host)

# A Debian package lives in the loader's own directories and must not carry a
# search path; anywhere else the installed binaries find each other relative
# to themselves, so a prefix can be moved.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(vexil_rpath_default OFF)
else()
  set(vexil_rpath_default ON)
endif()
option(VEXIL_INSTALL_RPATH "Installed binaries find the installed libraries through \$ORIGIN"
       ${vexil_rpath_default})

# The in-tree targets name their headers by source path and pull in build-only
# object libraries; exported, they must name the installed headers only.
# rpath: the run path of the installed library, when it has one.
function(vexil_prepare_export target install_include_dir rpath)
  get_property(dirs TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES)
  set(exported_dirs "")
  foreach(dir IN LISTS dirs)
    if(dir MATCHES "^\\$<" OR NOT IS_ABSOLUTE "${dir}")
      list(APPEND exported_dirs "${dir}")
    else()
      list(APPEND exported_dirs "$<BUILD_INTERFACE:${dir}>")
    endif()
  endforeach()
  foreach(dir IN LISTS install_include_dir)
    list(APPEND exported_dirs "$<INSTALL_INTERFACE:${dir}>")
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${exported_dirs}")

  get_property(libs TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES)
  if(libs)
    set(exported_libs "")
    foreach(lib IN LISTS libs)
      set(type "")
      if(TARGET ${lib})
        get_target_property(type ${lib} TYPE)
      endif()
      if(type STREQUAL "OBJECT_LIBRARY")
        list(APPEND exported_libs "$<BUILD_INTERFACE:${lib}>")
      else()
        list(APPEND exported_libs "${lib}")
      endif()
    endforeach()
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES "${exported_libs}")
  endif()

  set_property(TARGET ${target} PROPERTY INSTALL_RPATH "${rpath}")
endfunction()

# An agent that reports also creates the configuration object (and maybe the
# thread monitor), so linking the library brings the host libraries.
#
# A program linked against the stand-in lists both of its libraries itself,
# whether it calls them or not (--as-needed is the default on Debian): the
# loader looks up libvexilError's own dependencies through libvexilError's run
# path, and the packaged library has none, so that inside the agent it only
# ever meets the agent's libraries. The program's entries are found through
# its own run path, which leads to the stand-in's directory; libvexilError's
# are then the ones already loaded.
target_link_libraries(vexilError INTERFACE "-Wl,--push-state,--no-as-needed" vexilCommon zubUtil
                                           "-Wl,--pop-state")

# Inside the agent, libvexilError finds the agent's own libraries where the
# agent loaded them, so in a Debian package it carries no run path. In a
# prefix of its own it finds the stand-in beside it, and the stand-in's two
# libraries always find each other.
if(VEXIL_INSTALL_RPATH)
  set(vexil_library_rpath "\$ORIGIN/vexilError/host")
else()
  set(vexil_library_rpath "")
endif()
vexil_prepare_export(vexilError "${VEXIL_INSTALL_INCLUDEDIR};${CMAKE_INSTALL_INCLUDEDIR}"
                     "${vexil_library_rpath}")
vexil_prepare_export(vexilCommon ${VEXIL_INSTALL_INCLUDEDIR}/host "\$ORIGIN")
vexil_prepare_export(zubUtil ${VEXIL_INSTALL_INCLUDEDIR}/host "\$ORIGIN")

install(TARGETS vexilError
  EXPORT vexilErrorTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT runtime
          NAMELINK_COMPONENT development)
install(TARGETS vexilCommon zubUtil
  EXPORT vexilErrorTargets
  LIBRARY DESTINATION ${VEXIL_INSTALL_HOSTLIBDIR}
          COMPONENT host
          NAMELINK_COMPONENT development)

install(FILES ${PROJECT_SOURCE_DIR}/report/ReportError.h
  DESTINATION ${VEXIL_INSTALL_INCLUDEDIR}
  COMPONENT development)

# SingletonStorage.h defines the singletons' storage, which must exist once
# per process: only libvexilCommon includes it.
foreach(host_library vexilCommon zubUtil)
  file(GLOB host_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/host/${host_library}/*.h)
  list(FILTER host_headers EXCLUDE REGEX "/SingletonStorage\\.h$")
  install(FILES ${host_headers}
    DESTINATION ${VEXIL_INSTALL_INCLUDEDIR}/host/${host_library}
    COMPONENT development)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/cmake/README.host
  DESTINATION ${VEXIL_INSTALL_INCLUDEDIR}/host
  RENAME README
  COMPONENT development)

# The agent-side tool runs on the library and the stand-in, which it finds
# through its run path: the stand-in's private directory itself in a Debian
# package, both relative to itself elsewhere.
if(VEXIL_INSTALL_RPATH)
  file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_property(TARGET vexil-agent-tool PROPERTY INSTALL_RPATH
               "\$ORIGIN/${bin_to_lib};\$ORIGIN/${bin_to_lib}/vexilError/host")
else()
  set_property(TARGET vexil-agent-tool PROPERTY INSTALL_RPATH
               "${CMAKE_INSTALL_PREFIX}/${VEXIL_INSTALL_HOSTLIBDIR}")
endif()
install(TARGETS vexil-agent-tool
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT agent)
# The server needs none of the project's shared libraries.
if(TARGET vexil-report)
  install(TARGETS vexil-report
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT tools)
  install(TARGETS vexil-core-reader
    RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vexil-report
    COMPONENT tools)
  include(VexilService)
endif()
include(VexilManPage)

# CMake package.
install(EXPORT vexilErrorTargets
  NAMESPACE vexilError::
  DESTINATION ${VEXIL_INSTALL_CMAKEDIR}
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vexilErrorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vexilErrorConfig.cmake
  INSTALL_DESTINATION ${VEXIL_INSTALL_CMAKEDIR}
  NO_SET_AND_CHECK_MACRO)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vexilErrorConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vexilErrorConfig.cmake
              ${PROJECT_BINARY_DIR}/vexilErrorConfigVersion.cmake
  DESTINATION ${VEXIL_INSTALL_CMAKEDIR}
  COMPONENT development)

# pkg-config: the prefix is the one installed into, known only when
# installing (cmake --install --prefix, or a package build).
set(vexil_pc_template ${PROJECT_SOURCE_DIR}/cmake/vexilError.pc.in)
set(vexil_pc_file ${PROJECT_BINARY_DIR}/pkgconfig/vexilError.pc)
install(CODE "
  set(VEXIL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(VEXIL_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(VEXIL_PC_HOSTLIBDIR \"${VEXIL_INSTALL_HOSTLIBDIR}\")
  set(VEXIL_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(VEXIL_PC_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${vexil_pc_template}\" \"${vexil_pc_file}\" @ONLY)
" COMPONENT development)
install(FILES ${vexil_pc_file}
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

include(VexilPackageDocs)
include(VexilPackage)
