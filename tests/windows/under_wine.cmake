# SPDX-License-Identifier: MIT
# For the cross build of the tests: a wine prefix of the build's own in which the test
# programs run (GoogleTest is compiled from its sources: cmake/googletest.cmake).

if(NOT VELTRIK_WINE)
    message(WARNING "wine64 not found: the Windows test programs are built but cannot run here")
endif()

set(VELTRIK_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)

# Creates the prefix (the first time takes a while) before any test program runs in it.
add_test(NAME wine_prefix
    COMMAND ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEPREFIX=${VELTRIK_WINE_PREFIX} ${VELTRIK_WINE} wineboot --init)
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300)

function(run_under_wine test)
    set_tests_properties(${test} PROPERTIES
        ENVIRONMENT "WINEDEBUG=-all;WINEPREFIX=${VELTRIK_WINE_PREFIX}"
        FIXTURES_REQUIRED wine_prefix)
endfunction()

# One ctest entry per test of a GoogleTest program, listed and run under wine in the build's
# prefix, started once more only when wine did not start it at all (start_under_wine.sh).
# The list is taken when ctest starts; a wine that has yet to create its prefix takes a while
# for that, hence the long allowance. Further test properties may follow the target, as
# name-value pairs.
function(discover_tests_under_wine target)
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR
        ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEPREFIX=${VELTRIK_WINE_PREFIX}
        sh ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/start_under_wine.sh ${VELTRIK_WINE})
    gtest_discover_tests(${target} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 300
        PROPERTIES FIXTURES_REQUIRED wine_prefix ${ARGN})
endfunction()
