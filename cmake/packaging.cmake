# SPDX-License-Identifier: MIT
# Debian packages through CPack (`cpack -G DEB` in the build tree), one per
# install component, shaped as Debian builds its own:
#   libtovrick0.9          runtime: the shared library, with a shlibs file
#                          and an ldconfig trigger; named for the soname
#   libtovrick-dev         development: headers, static archive, CMake
#                          package, tovrick.pc, the libtovrick.so link;
#                          depends on the runtime package of its own version
#   nbdkit-tovrick-filter  nbdkit: the filter and its manual page; depends
#                          on the nbdkit version it was built against
# dpkg-shlibdeps derives the packages' versioned dependencies on the C
# library (and on any other library the binaries load) at packaging time.

# Who the packages name as maintainer: the cache variable when set, else
# the identity Debian's tools use (DEBFULLNAME, DEBEMAIL), else the
# source tree's git identity, else user@host.
set(TOVRICK_PACKAGE_MAINTAINER "" CACHE STRING
    "Maintainer of the Debian packages, \"Name <address>\" (empty: DEBFULLNAME and DEBEMAIL, else git's user.name and user.email, else user@host)")
function(tovrick_default_maintainer out)
  if(DEFINED ENV{DEBEMAIL} AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
    if("$ENV{DEBEMAIL}" MATCHES "<")
      set(${out} "$ENV{DEBEMAIL}" PARENT_SCOPE)
    elseif(DEFINED ENV{DEBFULLNAME} AND NOT "$ENV{DEBFULLNAME}" STREQUAL "")
      set(${out} "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>" PARENT_SCOPE)
    else()
      set(${out} "libtovrick packager <$ENV{DEBEMAIL}>" PARENT_SCOPE)
    endif()
    return()
  endif()
  find_package(Git QUIET)
  if(GIT_EXECUTABLE)
    foreach(key IN ITEMS name email)
      execute_process(COMMAND ${GIT_EXECUTABLE} config user.${key}
                      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                      OUTPUT_VARIABLE git_${key} OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endforeach()
    if(git_name AND git_email)
      set(${out} "${git_name} <${git_email}>" PARENT_SCOPE)
      return()
    endif()
  endif()
  cmake_host_system_information(RESULT host QUERY FQDN)
  set(user "$ENV{USER}")
  if(user STREQUAL "")
    set(user "$ENV{LOGNAME}")
  endif()
  set(${out} "libtovrick packager <${user}@${host}>" PARENT_SCOPE)
endfunction()
if(TOVRICK_PACKAGE_MAINTAINER)
  set(CPACK_PACKAGE_CONTACT "${TOVRICK_PACKAGE_MAINTAINER}")
else()
  tovrick_default_maintainer(CPACK_PACKAGE_CONTACT)
endif()

set(CPACK_PACKAGE_NAME libtovrick)
set(CPACK_PACKAGE_VENDOR "the libtovrick authors")
# No summary for CPack to put before the descriptions: each starts with its own.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# Each description: the synopsis, then paragraphs parted by empty lines.
set(TOVRICK_ABOUT "libtovrick keeps a fixed-capacity, set-associative index of cache tags
with dirty and lock tracking, behind a plain C interface.")
set(CPACK_COMPONENTS_ALL development)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${TOVRICK_DEV_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "index of set-associative cache tags - development files
${TOVRICK_ABOUT}

This package holds the headers (C, and C++17), the static archive, the
CMake package and the pkg-config file.")

if(TOVRICK_BUILD_SHARED)
  list(APPEND CPACK_COMPONENTS_ALL runtime)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${TOVRICK_RUNTIME_PACKAGE})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "index of set-associative cache tags - shared library
${TOVRICK_ABOUT}

This package holds the shared library.")
  # The shlibs file: a program linked against libtovrick.so.0.9 needs this
  # package, of this version or later.  The dynamic linker's cache is
  # refreshed by the C library's ldconfig trigger, once for all the packages
  # a dpkg run installs, as debhelper does it.  CPack would add a postinst
  # and a postrm that run ldconfig themselves unless the extra control files
  # name scripts of those names: the last two name files that do not exist,
  # so CPack writes neither script and adds none (saying so in a warning).
  file(WRITE ${PROJECT_BINARY_DIR}/deb-runtime/shlibs
       "libtovrick ${TOVRICK_SOVERSION} ${TOVRICK_RUNTIME_PACKAGE} (>= ${PROJECT_VERSION})\n")
  file(WRITE ${PROJECT_BINARY_DIR}/deb-runtime/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
      ${PROJECT_BINARY_DIR}/deb-runtime/shlibs ${PROJECT_BINARY_DIR}/deb-runtime/triggers
      ${PROJECT_BINARY_DIR}/deb-runtime/none/postinst ${PROJECT_BINARY_DIR}/deb-runtime/none/postrm)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${TOVRICK_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
endif()

# blockcache/nbdkit records the nbdkit version when it builds the filter.
get_property(nbdkit_version GLOBAL PROPERTY TOVRICK_FILTER_NBDKIT_VERSION)
if(nbdkit_version)
  # nbdkit loads only filters built against its own version (major.minor.patch).
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" nbdkit_version "${nbdkit_version}")
  math(EXPR next_patch "${CMAKE_MATCH_3} + 1")
  list(APPEND CPACK_COMPONENTS_ALL nbdkit)
  set(CPACK_DEBIAN_NBDKIT_PACKAGE_NAME ${TOVRICK_FILTER_PACKAGE})
  set(CPACK_DEBIAN_NBDKIT_PACKAGE_SECTION admin)
  set(CPACK_DEBIAN_NBDKIT_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_NBDKIT_PACKAGE_DEPENDS
      "nbdkit (>= ${nbdkit_version}), nbdkit (<< ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${next_patch}~)")
  set(CPACK_DEBIAN_NBDKIT_DESCRIPTION "nbdkit filter: a write-back block cache in a fixed amount of RAM
This filter puts a fixed amount of RAM, used as a write-back block cache,
in front of any nbdkit plugin. Reads of cached blocks never reach the
plugin; writes reach it later, in block order. Memory stays at the size
given, and no write is dropped to make room.

The cache's index is libtovrick, linked into the filter.")
endif()

# The Debian changelog each package carries (/usr/share/doc/<package>/
# changelog.gz): one entry for this version, dated as the CHANGELOG's,
# which lists the changes.
find_program(TOVRICK_GZIP gzip)
if(TOVRICK_GZIP)
  set(deb_date "")
  if(TOVRICK_RELEASE_DATE)
    execute_process(COMMAND date -u -R -d "${TOVRICK_RELEASE_DATE}"
                    OUTPUT_VARIABLE deb_date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT deb_date)
    string(TIMESTAMP deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  endif()
  set(changelog ${PROJECT_BINARY_DIR}/deb/changelog)
  file(WRITE ${changelog}
       "libtovrick (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
       "  * libtovrick ${PROJECT_VERSION}: the changes are listed in the CHANGELOG.md\n"
       "    of its sources.\n\n"
       " -- ${CPACK_PACKAGE_CONTACT}  ${deb_date}\n")
  add_custom_command(OUTPUT ${changelog}.gz COMMAND ${TOVRICK_GZIP} -9 -n -k -f ${changelog}
                     DEPENDS ${changelog} VERBATIM)
  add_custom_target(tovrick_deb_changelog ALL DEPENDS ${changelog}.gz)
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    install(FILES ${changelog}.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
            COMPONENT ${component})
  endforeach()
else()
  message(STATUS "gzip not found: the Debian packages lack their changelog")
endif()

include(CPack)
