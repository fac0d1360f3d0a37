# SPDX-License-Identifier: MIT
# Fails unless the shared library's dynamic symbol table defines exactly
# the names in EXPECTED (a file, one name per line) and nothing else, and
# that the version string's array is 16 bytes long.
# Usage: cmake -DLIB=<path> -DEXPECTED=<file> -DNM=<nm> -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(defined)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" name "${line}")
  string(REGEX REPLACE "@.*" "" name "${name}")
  list(APPEND defined ${name})
endforeach()
list(SORT defined)
file(STRINGS ${EXPECTED} expected)
list(SORT expected)
if(NOT defined STREQUAL expected)
  set(extra ${defined})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${defined})
  message(FATAL_ERROR "exported names differ\n  unexpected: ${extra}\n  missing: ${missing}")
endif()
# The version string's array has room for any later version: a program
# that reads it copies the symbol's size fixed when it was linked.
execute_process(COMMAND ${NM} -D -S --defined-only ${LIB} OUTPUT_VARIABLE sized)
if(NOT sized MATCHES "[0-9a-fA-F]+ 0*10 [A-Za-z] tovrick_version_str")
  message(FATAL_ERROR "tovrick_version_str is not a 16-byte array:\n${sized}")
endif()
list(LENGTH defined n)
message(STATUS "${n} public names exported, nothing else")
