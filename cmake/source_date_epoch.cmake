# SPDX-License-Identifier: MIT
# The moment the packages' files carry instead of the time they were built, so that one
# commit gives the same package bytes wherever and whenever it is packaged (the
# SOURCE_DATE_EPOCH convention). veltrik_source_date_epoch(OUT) gives, in this order:
#   1. SOURCE_DATE_EPOCH from the environment, as a distribution's build sets it;
#   2. the committer time of the last commit, when the source tree is a git checkout of
#      its own;
#   3. midnight UTC of the newest dated release in CHANGELOG.md, for a tree without git
#      (an exported source archive).
# The date arithmetic also dates the Debian changelog (cmake/debian_changelog.cmake).

# The seconds from 1970-01-01 to midnight UTC of DATE (YYYY-MM-DD), in OUT.
function(veltrik_date_epoch date out)
    if(NOT date MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
        message(FATAL_ERROR "not a YYYY-MM-DD date: '${date}'")
    endif()
    set(y ${CMAKE_MATCH_1})
    set(m ${CMAKE_MATCH_2})
    set(d ${CMAKE_MATCH_3})
    # Leading zeros would read as octal in math(); strip them.
    foreach(part y m d)
        string(REGEX REPLACE "^0+([0-9])" "\\1" ${part} "${${part}}")
    endforeach()
    # Days since the epoch of a date in the proleptic Gregorian calendar, counted in
    # 400-year eras of years that begin on 1 March (so that the leap day comes last).
    if(m LESS_EQUAL 2)
        math(EXPR y "${y} - 1")
        math(EXPR shifted_month "${m} + 9")
    else()
        math(EXPR shifted_month "${m} - 3")
    endif()
    math(EXPR era "${y} / 400")
    math(EXPR year_of_era "${y} - ${era} * 400")
    math(EXPR day_of_year "(153 * ${shifted_month} + 2) / 5 + ${d} - 1")
    math(EXPR day_of_era "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
    math(EXPR seconds "(${era} * 146097 + ${day_of_era} - 719468) * 86400")
    set(${out} ${seconds} PARENT_SCOPE)
endfunction()

# The version and date of the newest dated release in CHANGELOG.md ("## [x.y.z] - YYYY-MM-DD"),
# in VERSION_OUT and DATE_OUT.
function(veltrik_newest_release changelog version_out date_out)
    file(STRINGS ${changelog} headings REGEX "^## \\[[0-9]+\\.[0-9]+\\.[0-9]+\\] - [0-9-]+$")
    if(NOT headings)
        message(FATAL_ERROR "${changelog} names no dated release ('## [x.y.z] - YYYY-MM-DD')")
    endif()
    list(GET headings 0 newest)
    string(REGEX MATCH "^## \\[([0-9.]+)\\] - ([0-9-]+)$" unused "${newest}")
    set(${version_out} ${CMAKE_MATCH_1} PARENT_SCOPE)
    set(${date_out} ${CMAKE_MATCH_2} PARENT_SCOPE)
endfunction()

# The packages' moment in seconds since 1970, in OUT (see above).
function(veltrik_source_date_epoch out)
    if(DEFINED ENV{SOURCE_DATE_EPOCH})
        if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
            message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: '$ENV{SOURCE_DATE_EPOCH}'")
        endif()
        set(${out} $ENV{SOURCE_DATE_EPOCH} PARENT_SCOPE)
        return()
    endif()
    find_package(Git QUIET)
    if(GIT_FOUND)
        # Only this tree's own history counts: a source archive unpacked inside some other
        # repository must not take that repository's time.
        execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
                        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                        OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                        RESULT_VARIABLE status ERROR_QUIET)
        if(status EQUAL 0)
            file(REAL_PATH "${top}" top)
            file(REAL_PATH "${PROJECT_SOURCE_DIR}" source)
        endif()
        if(status EQUAL 0 AND top STREQUAL source)
            execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                            WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                            OUTPUT_VARIABLE seconds OUTPUT_STRIP_TRAILING_WHITESPACE
                            RESULT_VARIABLE status ERROR_QUIET)
            if(status EQUAL 0 AND seconds MATCHES "^[0-9]+$")
                set(${out} ${seconds} PARENT_SCOPE)
                return()
            endif()
        endif()
    endif()
    veltrik_newest_release(${PROJECT_SOURCE_DIR}/CHANGELOG.md version date)
    veltrik_date_epoch(${date} seconds)
    set(${out} ${seconds} PARENT_SCOPE)
endfunction()
