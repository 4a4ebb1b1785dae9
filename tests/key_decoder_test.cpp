// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "flow/key_decoder.h"

namespace {

// The presses in a byte stream, as text: a character as itself, a key without one as "<k>".
std::string presses(const std::string& stream, bool no_more_bytes = true)
{
    // Converting each char to a byte keeps values above 0x7F as they are, so "\xc3" reaches the
    // decoder as 0xC3.
    std::vector<std::uint8_t> bytes(stream.begin(), stream.end());
    std::string out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Each scan sees only the rest of the stream from at. no_more_bytes tells the decoder
        // whether the stream may still grow, which decides whether a cut-off sequence is a key or
        // incomplete. For "\x1b[[Ay", the first scan gives a key of length 4 and the second gives
        // 'y'.
        const ScannedKey key = scan_key(bytes.data() + at, bytes.size() - at, no_more_bytes);
        if (key.result == KeyScan::incomplete) {
            // An incomplete scan ends the listing at once, and the bytes after it are never looked
            // at.
            return out + "<more?>";
        }
        EXPECT_EQ(key.result, KeyScan::press);
        // A press must take at least one byte, or at would never advance and the loop would not
        // end.
        EXPECT_GE(key.length, 1u);
        if (key.is_character) {
            // A character is always a single byte, so the two bytes of "\xc3\xa9" come out as two
            // characters.
            EXPECT_EQ(key.length, 1u);
            // Esc read as a character is written "<esc>", so a lone Esc can be told apart from a
            // key sequence "<k>".
            out += key.code == 0x1B ? std::string("<esc>") : std::string(1, static_cast<char>(key.code));
        } else {
            out += "<k>";
        }
        at += key.length;
    }
    return out;
}

struct DecodeCase {
    const char* name;
    std::string stream;
    bool no_more_bytes;
    std::string expected;
};

TEST(KeyDecoder, SplitsTerminalBytesIntoPresses)
{
    const DecodeCase cases[] = {
        {"plain characters", "yYnN q", true, "yYnN q"},
        {"control characters", "\x03\x1a\r", true, "\x03\x1a\r"},
        {"cursor keys", "\x1b[A\x1b[B\x1b[C\x1b[D", true, "<k><k><k><k>"},
        {"home, end, insert, delete, page keys", "\x1b[H\x1b[F\x1b[2~\x1b[3~\x1b[5~\x1b[6~", true,
         "<k><k><k><k><k><k>"},
        {"function keys F1-F4 (SS3) and F5-F12", "\x1bOP\x1bOS\x1b[15~\x1b[24~", true, "<k><k><k><k>"},
        {"modified cursor key", "\x1b[1;5C", true, "<k>"},
        {"Linux console F1", "\x1b[[Ay", true, "<k>y"},
        {"Linux console F1 may go on after ESC [ [", "\x1b[[", false, "<more?>"},
        {"Linux console F1 is whole at its fourth byte", "\x1b[[A", false, "<k>"},
        {"F1 (SS3) is whole at its third byte", "\x1bOP", false, "<k>"},
        {"CSI with a private parameter and an intermediate byte", "\x1b[?1 @y", true, "<k>y"},
        {"SS3 with unusual final bytes", "\x1bO@\x1bO~", true, "<k><k>"},
        {"Alt+O followed by Backspace", "\x1bO\x7f", true, "<k>\x7f"},
        {"F1 (SS3) followed by a character above 0x7F", "\x1bOP\xc3\xa9", true, "<k>\xc3\xa9"},
        {"keys between characters", "a\x1b[Ab\x1bOPc", true, "a<k>b<k>c"},
        {"lone Esc", "\x1b", true, "<esc>"},
        {"Esc then a character", "\x1by", true, "<esc>y"},
        {"two lone Esc", "\x1b\x1b", true, "<esc><esc>"},
        {"Esc then a sequence", "\x1b\x1b[A", true, "<esc><k>"},
        {"start of a sequence may go on", "\x1b[1;", false, "<more?>"},
        {"lone Esc may start a sequence", "\x1b", false, "<more?>"},
        {"cut-off sequence is one key", "\x1b[1;", true, "<k>"},
        {"sequence broken by a control byte", "\x1b[1\ry", true, "<k>\ry"},
        {"sequence cut short by Backspace", "\x1b[1\x7f", true, "<k>\x7f"},
        {"long sequence is one key", "\x1b[" + std::string(40, '1') + "~x", true, "<k>x"},
        {"bytes above 0x7F are characters", "\xc3\xa9", true, "\xc3\xa9"},
    };
    for (const DecodeCase& c : cases) {
        EXPECT_EQ(presses(c.stream, c.no_more_bytes), c.expected) << c.name;
    }
}

TEST(KeyDecoder, NoBytesAreNoPress)
{
    // The result is none, rather than a press or incomplete, even with a null pointer and
    // no_more_bytes false-free.
    EXPECT_EQ(scan_key(nullptr, 0, true).result, KeyScan::none);
}

}  // namespace
