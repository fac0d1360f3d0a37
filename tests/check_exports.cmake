# SPDX-License-Identifier: MIT
# Fails unless the shared library exports exactly the names of EXPECTED
# (tests/exports.txt: what the code exports now), and unless its ABI, its
# exported names and the size of each exported object, is the one recorded
# for its soname in ABI_DIR (tests/abi/<soname>).  A record stands for a
# released soname and never changes: a change of ABI takes a new soname,
# and with it a new record (docs/releasing.md).
# Usage: cmake -DLIB=<path> -DEXPECTED=<file> -DABI_DIR=<dir> -DNM=<nm> -DREADELF=<readelf>
#              -P check_exports.cmake

# The dynamic symbols the library defines: "name" for code, "name size"
# (decimal bytes) for objects, whose size a program that links them
# copies into itself.
execute_process(COMMAND ${NM} -D -S --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names)
set(abi)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[0-9a-fA-F]+ +(([0-9a-fA-F]+) +)?([A-Za-z]) +([^@ ]+)")
    message(FATAL_ERROR "cannot read the line '${line}' of ${NM}")
  endif()
  set(size_hex "${CMAKE_MATCH_2}")
  set(type "${CMAKE_MATCH_3}")
  set(name "${CMAKE_MATCH_4}")
  list(APPEND names ${name})
  if(type MATCHES "^[BbDdRrGgSsVv]$")
    math(EXPR size "0x0${size_hex}")
    list(APPEND abi "${name} ${size}")
  else()
    list(APPEND abi "${name}")
  endif()
endforeach()
list(SORT names)
list(SORT abi)

# Lines of a list file, without comments and blank lines.
function(read_list file out)
  file(STRINGS ${file} entries REGEX "^[^#]")
  list(SORT entries)
  set(${out} "${entries}" PARENT_SCOPE)
endfunction()

# differ WHAT ACTUAL EXPECTED: stops naming the entries one has and the other lacks.
function(differ what actual expected)
  set(extra ${actual})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${actual})
  string(REPLACE ";" ", " extra "${extra}")
  string(REPLACE ";" ", " missing "${missing}")
  message(FATAL_ERROR "${what}\n  the library has, the list lacks: ${extra}\n"
                      "  the list has, the library lacks: ${missing}")
endfunction()

read_list(${EXPECTED} expected)
if(NOT names STREQUAL expected)
  differ("the exported names differ from ${EXPECTED}" "${names}" "${expected}")
endif()

execute_process(COMMAND ${READELF} -d ${LIB} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "\\(SONAME\\)[^[]*\\[([^]]+)\\]")
  message(FATAL_ERROR "${LIB} has no soname")
endif()
set(soname ${CMAKE_MATCH_1})
set(record ${ABI_DIR}/${soname})
if(NOT EXISTS ${record})
  message(FATAL_ERROR "no ABI is recorded for ${soname}: a release that makes a new soname "
                      "records its ABI in ${record} (docs/releasing.md)")
endif()
read_list(${record} recorded)
if(NOT abi STREQUAL recorded)
  differ("the ABI differs from the one recorded for ${soname}, yet the soname is the same: a change of ABI takes a new minor version, whose soname gets its own record (docs/releasing.md)"
         "${abi}" "${recorded}")
endif()
list(LENGTH names n)
message(STATUS "${n} public names exported, nothing else; the ABI recorded for ${soname}")
