# SPDX-License-Identifier: MIT
# The C++ wrapper refuses, at compile time, the types it cannot serve.  Each
# program in wrapper_refusals/ names on its "expect:" line the message it
# must fail with, or "(compiles)" for a control that must compile.
# Usage: cmake -DCXX=<compiler> -DINCLUDE=<dir> -DDIR=<dir> -P wrapper_refusals.cmake
file(GLOB programs ${DIR}/*.cpp)
foreach(src IN LISTS programs)
  get_filename_component(name ${src} NAME_WE)
  file(STRINGS ${src} expect_line REGEX "^// expect: ")
  string(REGEX REPLACE "^// expect: " "" expect "${expect_line}")
  execute_process(COMMAND ${CXX} -std=c++17 -Wall -Wextra -Wpedantic -I${INCLUDE} -fsyntax-only ${src}
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(expect STREQUAL "(compiles)")
    if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
      message(FATAL_ERROR "${name}: does not compile cleanly\n${err}")
    endif()
  elseif(rc EQUAL 0)
    message(FATAL_ERROR "${name}: compiled, but the wrapper must refuse it")
  elseif(NOT err MATCHES "${expect}")
    message(FATAL_ERROR "${name}: refused, but not with \"${expect}\"\n${err}")
  endif()
  message(STATUS "${name}: as expected")
endforeach()
