# SPDX-License-Identifier: MIT
# Fails unless the newest version CHANGELOG.md names (its first "## x.y.z"
# heading; an "## Unreleased" section may stand above it) is the version
# project() gives: a version is released with its entry, never without.
# Usage: cmake -DCHANGELOG=<file> -DVERSION=<project version> -P check_changelog.cmake
file(STRINGS ${CHANGELOG} headings REGEX "^## [0-9]+\\.[0-9]+\\.[0-9]+")
if(NOT headings)
  message(FATAL_ERROR "${CHANGELOG} names no version")
endif()
list(GET headings 0 newest)
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" newest "${newest}")
if(NOT newest STREQUAL VERSION)
  message(FATAL_ERROR "the newest version of ${CHANGELOG} is ${newest}, project() says ${VERSION}: "
                      "see docs/releasing.md")
endif()
message(STATUS "CHANGELOG.md and project() both say ${VERSION}")
