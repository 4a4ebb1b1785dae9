// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

// A firmware version as the bootloader and the update file carry it: two bytes.
struct FirmwareVersion {
    std::uint8_t major;
    std::uint8_t minor;
};

// The value by which versions are ordered for the "older" warning: major * 100 + minor.
// Distinct versions may share a value (1.100 and 2.0 are both 200).
constexpr unsigned version_value(FirmwareVersion version)
{
    return version.major * 100u + version.minor;
}
