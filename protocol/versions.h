// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "flow/outcome.h"

// The bootloader's answer to the version query, in the order received. An installed
// firmware of 0xFF 0xFF means that none is installed.
struct VersionReport {
    std::uint8_t bootloader_major;
    std::uint8_t bootloader_minor;
    std::uint8_t firmware_major;
    std::uint8_t firmware_minor;
};
static_assert(sizeof(VersionReport) == 4);

extern VersionReport version_report;

// Sends the version query and receives the report; bytes that did not come stay 0.
Outcome query_versions();

void reset_version_report();
