// SPDX-License-Identifier: MIT
#include "tools/fwu/version_argument.h"

#include <cstdint>

namespace {

// Returns nullopt as soon as the value passes 255, so the total never grows past 2559.
// "99999999999" is therefore refused at its third digit (999) without overflowing.
std::optional<std::uint8_t> parse_version_number(std::string_view digits)
{
    if (digits.empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace

std::optional<FirmwareVersion> parse_version_argument(std::string_view text)
{
    // The text is split at the first point only. For "1.2.3" the minor part "2.3" still holds a
    // point, which the digit check refuses.
    const std::size_t point = text.find('.');
    if (point == std::string_view::npos) {
        return std::nullopt;
    }
    const auto major = parse_version_number(text.substr(0, point));
    const auto minor = parse_version_number(text.substr(point + 1));
    // Either part empty, not all digits, or over 255 refuses the whole argument.
    if (!major || !minor) {
        return std::nullopt;
    }
    return FirmwareVersion{*major, *minor};
}
