# The manual pages of vexil-report and vexil-agent-tool, made from their own
# --help by help2man, so that a page can never say less than its command does.
find_program(VEXIL_HELP2MAN help2man)
mark_as_advanced(VEXIL_HELP2MAN)
if(NOT VEXIL_HELP2MAN)
  message(STATUS "help2man not found: the commands get no manual pages")
  return()
endif()

# target's page, with what cmake/<target>.h2m adds, into component.
function(vexil_man_page target description component)
  set(page ${PROJECT_BINARY_DIR}/man/${target}.1)
  set(include ${PROJECT_SOURCE_DIR}/cmake/${target}.h2m)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${VEXIL_HELP2MAN} --no-info --no-discard-stderr
            --version-string=${PROJECT_VERSION}
            "--name=${description}"
            --include=${include}
            --output=${page} $<TARGET_FILE:${target}>
    COMMAND gzip -9nf ${page}
    DEPENDS ${target} ${include}
    VERBATIM)
  add_custom_target(${target}-man ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT ${component})
endfunction()

if(TARGET vexil-report)
  vexil_man_page(vexil-report "report server side of libvexilError" tools)
endif()
vexil_man_page(vexil-agent-tool "libvexilError driven from the command line, report settings checked"
               agent)
