// SPDX-License-Identifier: MIT
#include "tests/fuzz/key_reader_check.h"

#include <algorithm>
#include <vector>

#include "flow/key_decoder.h"
#include "tests/fuzz/fuzz_input.h"

namespace fuzz {
namespace {

constexpr std::uint8_t esc = 0x1B;

struct Press {
    bool is_character;
    std::uint8_t code;
    std::size_t length;
    bool operator==(const Press&) const = default;
};

// Terminal bytes as they reach the console: pieces, each perhaps followed by a pause long
// enough for the console to stop waiting for the rest of an escape sequence.
struct Piece {
    std::vector<std::uint8_t> bytes;
    bool pause_after;
};

struct Stream {
    std::vector<std::uint8_t> bytes;
    std::vector<bool> pause_after;  // per byte: the terminal pauses after it
    std::vector<Press> typed;       // the presses that made the bytes (typed streams only)
};

std::uint8_t in_range(FuzzInput& in, std::uint8_t low, std::uint8_t high)
{
    return static_cast<std::uint8_t>(low + in.byte() % (high - low + 1));
}

// Key presses as terminals send them: characters, a lone Esc (always followed by a pause,
// which is how it is told from a sequence), and cursor and function keys.
Stream typed_stream(FuzzInput& in)
{
    Stream s;
    const auto add = [&s](std::vector<std::uint8_t> bytes, bool is_character, bool pause) {
        s.typed.push_back(Press{is_character, is_character ? bytes[0] : std::uint8_t{0}, bytes.size()});
        s.bytes.insert(s.bytes.end(), bytes.begin(), bytes.end());
        s.pause_after.resize(s.bytes.size(), false);
        s.pause_after.back() = pause;
    };
    while (!in.exhausted()) {
        const std::uint8_t kind = in.byte() % 6;
        const bool pause = (kind & 1) != 0 && in.byte() % 4 == 0;
        if (kind < 2) {
            const std::uint8_t c = in.byte();
            add({c}, true, pause || c == esc);
        } else if (kind < 4) {  // ESC [ parameters intermediates final, 16 bytes at most
            std::vector<std::uint8_t> seq{esc, '['};
            for (std::uint8_t n = in.byte() % 8; n > 0; --n) {
                seq.push_back(in_range(in, 0x30, 0x3F));
            }
            for (std::uint8_t n = in.byte() % 4; n > 0 && seq.size() < 15; --n) {
                seq.push_back(in_range(in, 0x20, 0x2F));
            }
            std::uint8_t final = in_range(in, 0x40, 0x7E);
            if (final == '[' && seq.size() == 2) {
                final = '~';  // ESC [ [ begins the Linux console's F1 to F5
            }
            seq.push_back(final);
            add(seq, false, pause);
        } else if (kind == 4) {
            add({esc, 'O', in_range(in, 0x40, 0x7E)}, false, pause);
        } else {
            add({esc, '[', '[', in_range(in, 'A', 'E')}, false, pause);
        }
    }
    return s;
}

Stream raw_stream(FuzzInput& in)
{
    Stream s;
    while (!in.exhausted()) {
        const std::uint8_t b = in.byte();
        // Bytes that matter to the decoder come often; any byte may come.
        constexpr std::uint8_t common[] = {esc, '[', 'O', '~', 'A', '1', ';', '5', ' ', 'y'};
        s.bytes.push_back(b < 0xC0 ? common[b % sizeof common] : in.byte());
        s.pause_after.push_back(b % 7 == 0);
    }
    return s;
}

// The console's way of turning bytes into presses: take what has come, scan, and when the
// start may be an unfinished sequence, wait for more; when none comes before the pause,
// take it as it stands. `piece_ends` marks where the terminal's writes end.
class Reader {
public:
    Reader(const Stream& s, const std::vector<bool>& piece_ends) : s_(s), piece_ends_(piece_ends) {}

    std::string run(std::vector<Press>& presses)
    {
        for (;;) {
            if (held_.empty() && !gather()) {
                return {};
            }
            ScannedKey key = scan_key(held_.data(), held_.size(), false);
            if (key.result == KeyScan::none) {
                return "scan found no press in " + std::to_string(held_.size()) + " held bytes";
            }
            if (key.result == KeyScan::incomplete) {
                if (!pause_before_next_ && gather()) {
                    continue;
                }
                key = scan_key(held_.data(), held_.size(), true);
                if (key.result != KeyScan::press) {
                    return "with no more bytes to come, held bytes still gave no press";
                }
            }
            if (key.length < 1 || key.length > held_.size()) {
                return "press of " + std::to_string(key.length) + " bytes out of " + std::to_string(held_.size());
            }
            if (key.is_character && (key.length != 1 || key.code != held_[0])) {
                return "a character press that is not the byte it came from";
            }
            if (!key.is_character && (held_[0] != esc || key.length < 2)) {
                return "a key without a character that is not an escape sequence";
            }
            presses.push_back(Press{key.is_character, key.is_character ? key.code : std::uint8_t{0}, key.length});
            held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(key.length));
            // key_pending reports held bytes; a pending press must be one that reading takes.
            if (!held_.empty() && scan_key(held_.data(), held_.size(), true).result != KeyScan::press) {
                return "key_pending would report a press that read_key cannot take";
            }
        }
    }

private:
    // Takes the terminal's next piece; false when nothing more comes.
    bool gather()
    {
        if (at_ >= s_.bytes.size()) {
            return false;
        }
        do {
            held_.push_back(s_.bytes[at_]);
            pause_before_next_ = s_.pause_after[at_];
            ++at_;
        } while (at_ < s_.bytes.size() && !piece_ends_[at_ - 1] && !pause_before_next_);
        if (at_ >= s_.bytes.size()) {
            pause_before_next_ = true;
        }
        return true;
    }

    const Stream& s_;
    const std::vector<bool>& piece_ends_;
    std::size_t at_ = 0;
    std::vector<std::uint8_t> held_;
    bool pause_before_next_ = false;
};

}  // namespace

std::string check_key_reader(const std::uint8_t* data, std::size_t size)
{
    FuzzInput in(data, size);
    const std::uint8_t header = in.byte();
    std::vector<bool> piece_ends;
    piece_ends.reserve(8);
    for (int i = 0; i < 8; ++i) {  // where the terminal's writes end: a repeating pattern
        piece_ends.push_back(((in.byte() >> (i % 8)) & 1) != 0);
    }
    const Stream s = (header & 1) != 0 ? typed_stream(in) : raw_stream(in);
    std::vector<bool> ends(s.bytes.size());
    for (std::size_t i = 0; i < ends.size(); ++i) {
        ends[i] = piece_ends[i % piece_ends.size()];
    }
    const std::vector<bool> whole(s.bytes.size(), false);

    std::vector<Press> pieces;
    std::string fault = Reader(s, ends).run(pieces);
    if (!fault.empty()) {
        return fault;
    }
    std::vector<Press> at_once;
    fault = Reader(s, whole).run(at_once);
    if (!fault.empty()) {
        return fault;
    }
    if (pieces != at_once) {
        return "the presses depend on how the terminal's bytes were cut into pieces";
    }
    std::size_t covered = 0;
    for (const Press& p : pieces) {
        covered += p.length;
    }
    if (covered != s.bytes.size()) {
        return "the presses do not cover the bytes exactly";
    }
    if ((header & 1) != 0 && pieces != s.typed) {
        std::size_t at = 0;
        while (at < pieces.size() && at < s.typed.size() && pieces[at] == s.typed[at]) {
            ++at;
        }
        return "press " + std::to_string(at) + " differs from the key that was typed";
    }
    return {};
}

}  // namespace fuzz
