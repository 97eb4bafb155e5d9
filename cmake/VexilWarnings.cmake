# Warnings for the project's own targets; third-party headers stay quiet.
function(vexil_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wno-sign-conversion -Wformat=2)
  if(VEXIL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # GCC's bounds warnings see the sanitizers' instrumented string code as
  # out of bounds where it is not; they stay warnings there.
  if(VEXIL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-error=array-bounds -Wno-error=stringop-overflow
                                             -Wno-error=stringop-overread)
  endif()
endfunction()
