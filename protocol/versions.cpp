// SPDX-License-Identifier: MIT
#include "protocol/versions.h"

#include "link/command_write.h"
#include "link/polling.h"
#include "protocol/frames.h"

VersionReport version_report;

Outcome query_versions()
{
    if (!write_command(version_query_command, sizeof version_query_command)) {
        return Outcome::exchange_failure;
    }
    // The report is read straight into the struct's four bytes. A minimum of one byte lets a short
    // reply through as success.
    if (!poll_read(reinterpret_cast<std::uint8_t*>(&version_report), sizeof version_report, 1)) {
        return Outcome::exchange_failure;
    }
    return Outcome::next;
}

void reset_version_report()
{
    // Zeroes every field so that bytes missing from a short reply read as 0 rather than as
    // leftovers of an earlier run.
    version_report = VersionReport{0, 0, 0, 0};
}
