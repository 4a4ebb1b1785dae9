// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string_view>

#include "image/firmware_version.h"

// MAJOR.MINOR as written on the command line: two decimal numbers from 0 to 255 joined by
// one point, nothing else. Leading zeros are allowed; 2.07 is the version 2.7.
std::optional<FirmwareVersion> parse_version_argument(std::string_view text);
