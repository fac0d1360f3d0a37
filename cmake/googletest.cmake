# SPDX-License-Identifier: MIT
# GoogleTest for the test suite: the installed package, or (for builds such
# as -m32 where no matching binary is installed) built here from the
# packaged sources.  Sets TOVRICK_GTEST_FOUND and, when found, provides
# GTest::gtest_main.  Without GoogleTest, TOVRICK_BUILD_TESTS=AUTO skips the
# tests with one line saying so, and TOVRICK_BUILD_TESTS=ON stops.
option(TOVRICK_GTEST_FROM_SOURCE "Build GoogleTest from /usr/src/googletest" OFF)

set(TOVRICK_GTEST_FOUND OFF)
if(TOVRICK_GTEST_FROM_SOURCE)
  if(EXISTS /usr/src/googletest/CMakeLists.txt)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    if(NOT TARGET GTest::gtest_main)
      add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
    set(TOVRICK_GTEST_FOUND ON)
  endif()
else()
  find_package(GTest QUIET)
  # CMake before 3.20 names the target GTest::Main.
  if(GTest_FOUND AND NOT TARGET GTest::gtest_main AND TARGET GTest::Main)
    add_library(GTest::gtest_main INTERFACE IMPORTED)
    set_target_properties(GTest::gtest_main PROPERTIES INTERFACE_LINK_LIBRARIES GTest::Main)
  endif()
  if(TARGET GTest::gtest_main)
    set(TOVRICK_GTEST_FOUND ON)
  endif()
endif()

if(NOT TOVRICK_GTEST_FOUND)
  if(TOVRICK_BUILD_TESTS STREQUAL "AUTO")
    message(STATUS "tovrick: tests skipped, GoogleTest not found "
                   "(install it, e.g. libgtest-dev, and pass -DTOVRICK_BUILD_TESTS=ON to require it)")
  else()
    message(FATAL_ERROR "TOVRICK_BUILD_TESTS is ${TOVRICK_BUILD_TESTS} but GoogleTest was not found. "
                        "Install it (Debian and Ubuntu: apt-get install libgtest-dev), "
                        "point CMAKE_PREFIX_PATH or GTest_DIR at it, "
                        "or configure with -DTOVRICK_BUILD_TESTS=OFF.")
  endif()
endif()
