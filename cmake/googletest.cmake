# SPDX-License-Identifier: MIT
# GoogleTest for the tests: the system's package in a native build; in a cross build, compiled
# with the cross compiler from the sources that the system's GoogleTest package installs.
# Either way the tests link GTest::gtest and GTest::gtest_main.

if(CMAKE_CROSSCOMPILING)
    set(VELTRIK_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources, built with the cross compiler")
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${VELTRIK_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
    find_package(GTest REQUIRED)
endif()
