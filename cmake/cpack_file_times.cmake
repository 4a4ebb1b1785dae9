# SPDX-License-Identifier: MIT
# Run by CPack between staging the files and packing them (CPACK_PRE_BUILD_SCRIPTS): every
# staged file and directory takes the time SOURCE_DATE_EPOCH names instead of the time it
# was built or copied, so that the packages do not depend on when they were made.
# SOURCE_DATE_EPOCH from the environment wins; otherwise the moment configured for this
# build (cmake/source_date_epoch.cmake), which is then also put into the environment for
# the DEB generator, which dates its archives by it. The ZIP generator takes the files'
# own times, hence the touching; it writes them as the local time of day as well, hence UTC
# for the packing.

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    set(ENV{SOURCE_DATE_EPOCH} ${CPACK_VELTRIK_SOURCE_DATE_EPOCH})
endif()
set(epoch $ENV{SOURCE_DATE_EPOCH})
set(ENV{TZ} UTC0)
if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: '${epoch}'")
endif()

file(GLOB_RECURSE staged LIST_DIRECTORIES TRUE "${CPACK_TEMPORARY_DIRECTORY}/*")
list(APPEND staged "${CPACK_TEMPORARY_DIRECTORY}")
foreach(path IN LISTS staged)
    # -h: a symbolic link itself, not what it points to.
    execute_process(COMMAND touch -h -d "@${epoch}" "${path}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
