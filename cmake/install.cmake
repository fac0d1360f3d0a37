# SPDX-License-Identifier: MIT
# Install rules: headers, libraries, a CMake package and a pkg-config file.
# Install components: runtime (the shared library and its soname link) and
# development (everything else); blockcache/nbdkit adds nbdkit (the filter
# and its manual page).  cmake/packaging.cmake makes a Debian package of each.
include(CMakePackageConfigHelpers)

set(TOVRICK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tovrick)
set(installed_targets)
foreach(target IN ITEMS tovrick tovrick_static)
  if(TARGET ${target})
    list(APPEND installed_targets ${target})
  endif()
endforeach()

install(TARGETS ${installed_targets} EXPORT tovrickTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tovrick.h ${PROJECT_SOURCE_DIR}/include/tovrick.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT tovrickTargets NAMESPACE tovrick:: DESTINATION ${TOVRICK_CMAKE_DIR}
        COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tovrickConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/tovrickConfig.cmake
                              INSTALL_DESTINATION ${TOVRICK_CMAKE_DIR})
# Before 1.0 a minor version may change the interface: 0.9.x satisfies a
# request for 0.9, nothing else does.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tovrickConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tovrickConfig.cmake
              ${PROJECT_BINARY_DIR}/tovrickConfigVersion.cmake
        DESTINATION ${TOVRICK_CMAKE_DIR} COMPONENT development)

# tovrick.pc names its paths in full, normalised (-I/usr/include), for the
# prefix it is installed into: written at install time, so that
# `cmake --install --prefix` gets its own.  Under DESTDIR it names the
# final place, as a package needs.
foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(TOVRICK_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(TOVRICK_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(TOVRICK_PC_PREFIX @TOVRICK_PC_PREFIX@) # filled in at install time
configure_file(${PROJECT_SOURCE_DIR}/cmake/tovrick.pc.in ${PROJECT_BINARY_DIR}/tovrick.pc.in @ONLY)
install(CODE "get_filename_component(TOVRICK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  configure_file(\"${PROJECT_BINARY_DIR}/tovrick.pc.in\" \"${PROJECT_BINARY_DIR}/tovrick.pc\" @ONLY)"
        COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/tovrick.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The Debian packages' names: the runtime package is named for the soname
# (libtovrick0.9), as Debian names every library's.
set(TOVRICK_RUNTIME_PACKAGE libtovrick${TOVRICK_SOVERSION})
set(TOVRICK_DEV_PACKAGE libtovrick-dev)
set(TOVRICK_FILTER_PACKAGE nbdkit-tovrick-filter)

# Debian's copyright file, in its machine-readable format, made from LICENSE:
# each package carries it under /usr/share/doc/<package>/.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE TOVRICK_LICENSE)
string(REGEX MATCH "Copyright (\\(c\\) )?([^\n]*)" TOVRICK_COPYRIGHT "${TOVRICK_LICENSE}")
set(TOVRICK_COPYRIGHT "${CMAKE_MATCH_2}")
string(REGEX REPLACE "^.*\nCopyright[^\n]*\n" "" TOVRICK_TERMS "${TOVRICK_LICENSE}")
string(STRIP "${TOVRICK_TERMS}" TOVRICK_TERMS)
string(REPLACE "\n\n" "\n.\n" TOVRICK_TERMS "${TOVRICK_TERMS}")
string(REPLACE "\n" "\n " TOVRICK_TERMS "${TOVRICK_TERMS}")
file(WRITE ${PROJECT_BINARY_DIR}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: libtovrick\n\n"
     "Files: *\n"
     "Copyright: ${TOVRICK_COPYRIGHT}\n"
     "License: Expat\n"
     " ${TOVRICK_TERMS}\n")
if(TOVRICK_BUILD_SHARED)
  install(FILES ${PROJECT_BINARY_DIR}/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TOVRICK_RUNTIME_PACKAGE} COMPONENT runtime)
endif()
install(FILES ${PROJECT_BINARY_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TOVRICK_DEV_PACKAGE} COMPONENT development)
