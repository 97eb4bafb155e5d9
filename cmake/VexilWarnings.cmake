# Warnings for the project's own targets; third-party headers stay quiet.
function(vexil_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wno-sign-conversion -Wformat=2)
  if(VEXIL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
