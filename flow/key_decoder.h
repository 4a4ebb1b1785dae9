// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>

// Splits the bytes a terminal sends for key presses into presses. A press is either a
// character (one byte) or a cursor, editing or function key, which terminals send as an
// escape sequence (ESC [ ... final, ESC O x, or ESC [ [ x on the Linux console). A lone ESC
// is the Esc key, the character 27.

enum class KeyScan {
    none,        // no bytes
    press,       // a complete press of `length` bytes
    incomplete,  // the bytes may be the start of a sequence whose rest has not come yet
};

struct ScannedKey {
    KeyScan result;
    std::size_t length;  // bytes the press takes (press only)
    bool is_character;   // false for cursor, editing and function keys
    std::uint8_t code;   // the character (is_character only)
};

// Scans the press at the start of bytes. With no_more_bytes (nothing else came within the
// wait for a sequence's rest), an incomplete start is taken as it stands: a lone ESC as the
// character 27, a cut-off sequence as a key without a character.
ScannedKey scan_key(const std::uint8_t* bytes, std::size_t count, bool no_more_bytes);
