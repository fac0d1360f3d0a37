# SPDX-License-Identifier: MIT
# Install rules: headers, libraries, a CMake package and a pkg-config file,
# and two Debian packages through CPack.  Install components: runtime (the
# shared library and its soname link) and development (everything else).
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

# The .pc file finds its prefix from its own place, so an install moved
# with `cmake --install --prefix` or DESTDIR still describes itself.
file(RELATIVE_PATH TOVRICK_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
configure_file(${PROJECT_SOURCE_DIR}/cmake/tovrick.pc.in ${PROJECT_BINARY_DIR}/tovrick.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tovrick.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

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

# Two Debian packages, as Debian splits every library: the runtime package,
# named for the soname (libtovrick0.9), holds the shared library; the
# development package holds everything a build needs and depends on
# exactly the runtime package of its own version.
set(TOVRICK_RUNTIME_PACKAGE libtovrick${TOVRICK_SOVERSION})
set(TOVRICK_DEV_PACKAGE libtovrick-dev)
set(CPACK_COMPONENTS_ALL development)
if(TOVRICK_BUILD_SHARED)
  list(APPEND CPACK_COMPONENTS_ALL runtime)
  install(FILES ${PROJECT_BINARY_DIR}/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TOVRICK_RUNTIME_PACKAGE} COMPONENT runtime)
endif()
install(FILES ${PROJECT_BINARY_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TOVRICK_DEV_PACKAGE} COMPONENT development)

set(CPACK_PACKAGE_NAME libtovrick)
set(CPACK_PACKAGE_VENDOR "libtovrick developers")
set(CPACK_PACKAGE_CONTACT "libtovrick developers <dev@libtovrick.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(TOVRICK_ABOUT "libtovrick keeps a fixed-capacity, set-associative index of cache tags
with dirty and lock tracking, behind a plain C interface.")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${TOVRICK_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "${TOVRICK_ABOUT}\nThis package holds the shared library.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${TOVRICK_DEV_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
if(TOVRICK_BUILD_SHARED)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${TOVRICK_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
endif()
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "${TOVRICK_ABOUT}\nThis package holds the headers, \
the static archive, the CMake package and the pkg-config file.")
include(CPack)
