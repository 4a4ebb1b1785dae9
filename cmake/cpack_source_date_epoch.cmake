# SPDX-License-Identifier: MIT
# Run by CPack between staging the files and packing them (CPACK_PRE_BUILD_SCRIPTS), so that
# the packages do not depend on when or where they were made. CPack's archive writer dates
# every entry of the .deb (its ar members and both tar archives) and of the zip by
# SOURCE_DATE_EPOCH when the environment holds it, instead of the files' own times; this puts
# the moment configured for this build there (cmake/source_date_epoch.cmake) unless it is set
# already. A zip entry's time is also written as a local time of day, so the packing is done
# in UTC.

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    set(ENV{SOURCE_DATE_EPOCH} ${CPACK_VELTRIK_SOURCE_DATE_EPOCH})
endif()
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: '$ENV{SOURCE_DATE_EPOCH}'")
endif()
set(ENV{TZ} UTC0)
