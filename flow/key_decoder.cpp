// SPDX-License-Identifier: MIT
#include "flow/key_decoder.h"

namespace {

constexpr std::uint8_t esc = 0x1B;

ScannedKey character(std::uint8_t code)
{
    return ScannedKey{KeyScan::press, 1, true, code};
}

ScannedKey key_without_character(std::size_t length)
{
    return ScannedKey{KeyScan::press, length, false, 0};
}

ScannedKey incomplete_or_cut(std::size_t count, bool no_more_bytes)
{
    // Until the caller says nothing more came, an unfinished start is reported as incomplete so it
    // waits. After that, a lone ESC is the Esc character, and a longer cut-off start such as ESC [
    // 1 becomes a 3-byte key without a character.
    if (!no_more_bytes) {
        return ScannedKey{KeyScan::incomplete, 0, false, 0};
    }
    return count == 1 ? character(esc) : key_without_character(count);
}

// ESC [ parameters (0x30-0x3F), intermediates (0x20-0x2F), final (0x40-0x7E).
ScannedKey scan_control_sequence(const std::uint8_t* bytes, std::size_t count, bool no_more_bytes)
{
    // The Linux console form is always four bytes: ESC [ [ and one more, so ESC [ [ A is one
    // 4-byte key, whatever the fourth byte is.
    if (count >= 3 && bytes[2] == '[') {  // Linux console F1-F5: ESC [ [ A..E
        if (count < 4) {
            return incomplete_or_cut(count, no_more_bytes);
        }
        return key_without_character(4);
    }
    // Scanning starts after ESC [. For example, ESC [ 1 5 ~ ends at '~' (index 4) and gives a
    // 5-byte press.
    for (std::size_t i = 2; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        if (b >= 0x40 && b <= 0x7E) {
            return key_without_character(i + 1);
        }
        // For example, ESC [ followed by 0x0D gives a 2-byte key, and 0x0D is left for the next
        // scan.
        if (b < 0x20 || b > 0x3F) {  // not a sequence byte: the sequence ends before it
            return key_without_character(i);
        }
    }
    return incomplete_or_cut(count, no_more_bytes);
}

}  // namespace

ScannedKey scan_key(const std::uint8_t* bytes, std::size_t count, bool no_more_bytes)
{
    if (count == 0) {
        return ScannedKey{KeyScan::none, 0, false, 0};
    }
    if (bytes[0] != esc) {
        return character(bytes[0]);
    }
    if (count == 1) {
        return incomplete_or_cut(count, no_more_bytes);
    }
    if (bytes[1] == '[') {
        return scan_control_sequence(bytes, count, no_more_bytes);
    }
    if (bytes[1] == 'O') {  // ESC O P..S (F1-F4), ESC O A..D (cursor keys in application mode)
        if (count < 3) {
            return incomplete_or_cut(count, no_more_bytes);
        }
        // If the third byte is not a final byte, ESC O alone is a 2-byte key, and that third byte
        // starts the next press.
        return key_without_character(bytes[2] >= 0x40 && bytes[2] <= 0x7E ? 3 : 2);
    }
    // ESC followed by any other byte is the Esc key alone, 1 byte long, and the following byte is
    // scanned as its own press.
    return character(esc);
}
