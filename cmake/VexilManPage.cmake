# The manual page of vexil-report, made from its own --help by help2man, so
# that it can never say less than the command does.
find_program(VEXIL_HELP2MAN help2man)
mark_as_advanced(VEXIL_HELP2MAN)
if(NOT VEXIL_HELP2MAN)
  message(STATUS "help2man not found: vexil-report gets no manual page")
  return()
endif()

set(vexil_man_page ${PROJECT_BINARY_DIR}/man/vexil-report.1)
add_custom_command(
  OUTPUT ${vexil_man_page}.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
  COMMAND ${VEXIL_HELP2MAN} --no-info --no-discard-stderr
          --version-string=${PROJECT_VERSION}
          "--name=report server side of libvexilError"
          --include=${PROJECT_SOURCE_DIR}/cmake/vexil-report.h2m
          --output=${vexil_man_page} $<TARGET_FILE:vexil-report>
  COMMAND gzip -9nf ${vexil_man_page}
  DEPENDS vexil-report ${PROJECT_SOURCE_DIR}/cmake/vexil-report.h2m
  VERBATIM)
add_custom_target(vexil-report-man ALL DEPENDS ${vexil_man_page}.gz)
install(FILES ${vexil_man_page}.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT tools)
