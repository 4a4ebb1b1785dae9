# SPDX-License-Identifier: MIT
# The packages' time and the Debian changelog, as the build works them out:
#   cmake -DSOURCE_DIR=<source tree> -DWORK_DIR=<scratch directory> -P packaging_scripts_test.cmake
cmake_minimum_required(VERSION 3.22)
include(${SOURCE_DIR}/cmake/source_date_epoch.cmake)
set(here ${SOURCE_DIR}/tests/packaging)
set(failures 0)

macro(expect_equal what actual expected)
    if(NOT "${actual}" STREQUAL "${expected}")
        message(SEND_ERROR "${what}: '${actual}', expected '${expected}'")
        math(EXPR failures "${failures} + 1")
    endif()
endmacro()

# Midnight UTC of a date, in seconds: the epoch itself, both sides of leap days (a leap
# century and a century that is not one), the last day of a year.
foreach(case
        "1970-01-01=0" "1999-12-31=946598400" "2000-02-29=951782400" "2000-03-01=951868800"
        "2024-02-29=1709164800" "2026-12-12=1797033600" "2100-03-01=4107542400")
    string(REPLACE "=" ";" case "${case}")
    list(GET case 0 date)
    list(GET case 1 expected)
    veltrik_date_epoch(${date} seconds)
    expect_equal("seconds of ${date}" "${seconds}" "${expected}")
endforeach()

# The newest dated release, past [Unreleased].
veltrik_newest_release(${here}/CHANGELOG.fixture.md version date)
expect_equal("newest release" "${version} ${date}" "1.1.0 2028-02-29")

# SOURCE_DATE_EPOCH from the environment wins; a tree without git of its own takes its
# newest release's date.
set(PROJECT_SOURCE_DIR ${WORK_DIR}/no-git)
file(REMOVE_RECURSE ${PROJECT_SOURCE_DIR})
file(MAKE_DIRECTORY ${PROJECT_SOURCE_DIR})
configure_file(${here}/CHANGELOG.fixture.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md COPYONLY)
set(ENV{SOURCE_DATE_EPOCH} 1234567890)
veltrik_source_date_epoch(seconds)
expect_equal("SOURCE_DATE_EPOCH from the environment" "${seconds}" 1234567890)
unset(ENV{SOURCE_DATE_EPOCH})
veltrik_source_date_epoch(seconds)
expect_equal("time of a tree without git" "${seconds}" 1835395200)

# The Debian changelog of the fixture: dated releases only, kinds and items, rewrapped
# (semicolons and brackets kept as they stand), dated and signed.
execute_process(COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${here}/CHANGELOG.fixture.md
                        -DOUTPUT=${WORK_DIR}/changelog -DPACKAGE=pkg "-DMAINTAINER=A Maintainer <a@example.org>"
                        -P ${SOURCE_DIR}/cmake/debian_changelog.cmake
                RESULT_VARIABLE status)
expect_equal("debian_changelog.cmake exit status" "${status}" 0)
file(READ ${WORK_DIR}/changelog actual)
file(READ ${here}/debian_changelog.expected expected)
expect_equal("Debian changelog" "${actual}" "${expected}")

if(failures GREATER 0)
    message(FATAL_ERROR "${failures} check(s) failed")
endif()
