// SPDX-License-Identifier: MIT
#include "tools/sim/sim_options.h"

#include <charconv>
#include <string_view>
#include <vector>

namespace {

// Default wake answer; parse_sim_options copies it into wake_answer before reading argv, so
// --wake-answer replaces it whole.
constexpr std::uint8_t wake_answer_ok[] = {0x5A, 0x5A, 0x64, 0x00, 0x71, 0x43};

// The whole text must parse: from_chars must use every character without overflowing uint64_t, and
// the result must not exceed max. "12x" stops at 'x' and fails, and so do "", " 12", "+1" and
// "-1", because the target is unsigned.
bool parse_number(std::string_view text, std::uint64_t max, std::uint64_t& value, int base = 10)
{
    if (text.empty()) {
        return false;
    }
    const char* end = text.data() + text.size();
    const auto [stop, fault] = std::from_chars(text.data(), end, value, base);
    return fault == std::errc{} && stop == end && value <= max;
}

// The static_cast runs only after the range check, so max must fit in T; where T is one byte,
// callers pass 255. On failure out is left unchanged.
template <typename T>
bool parse_into(std::string_view text, std::uint64_t max, T& out)
{
    std::uint64_t value = 0;
    if (!parse_number(text, max, value)) {
        return false;
    }
    out = static_cast<T>(value);
    return true;
}

// "5A5A64007143": two hex digits per byte; the empty text is no bytes.
bool parse_hex_bytes(std::string_view text, std::vector<std::uint8_t>& bytes)
{
    bytes.clear();
    // Odd lengths fail before any parsing, so "0F0" is rejected whole rather than read as 0F and
    // half a byte. Because bytes is cleared first, a later failure leaves only the pairs before
    // it, and callers stop on false.
    if (text.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); i += 2) {
        std::uint64_t byte = 0;
        // Each pair is parsed alone in base 16, so a "0x" prefix or a space such as "0F F0" fails.
        if (!parse_number(text.substr(i, 2), 0xFF, byte, 16)) {
            return false;
        }
        bytes.push_back(static_cast<std::uint8_t>(byte));
    }
    return true;
}

// "1.4" into two bytes.
bool parse_version(std::string_view text, std::uint8_t& major, std::uint8_t& minor)
{
    // Splits at the first point, and each half must be a number up to 255: "1.4.2" fails on the
    // minor "4.2", and ".4" fails on its empty major.
    const std::size_t point = text.find('.');
    return point != std::string_view::npos && parse_into(text.substr(0, point), 255, major) &&
           parse_into(text.substr(point + 1), 255, minor);
}

// The items of a comma-separated list; none for the empty text.
std::vector<std::string_view> list_items(std::string_view text)
{
    std::vector<std::string_view> items;
    // A trailing comma ends the list without an empty item ("a," gives one item), but a leading or
    // doubled comma yields an empty item, which both list parsers here reject.
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        items.push_back(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    return items;
}

// "3,5,10-12": exchange numbers counted from 1, as 0-based indexes.
bool parse_exchange_list(std::string_view text, std::vector<std::uint32_t>& indexes)
{
    indexes.clear();
    // Example: "3,5,10-12" gives 2, 4, 9, 10 and 11. Repeats are kept, and the caller assigns per
    // index, so a repeat changes nothing more.
    for (const std::string_view item : list_items(text)) {
        // Only the first dash splits the item: "1-2-3" leaves "2-3" as the end, which fails, and
        // "-3" fails on its empty start.
        const std::size_t dash = item.find('-');
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        if (dash == std::string_view::npos) {
            if (!parse_into(item, 1'000'000, first)) {
                return false;
            }
            last = first;
        } else if (!parse_into(item.substr(0, dash), 1'000'000, first) ||
                   !parse_into(item.substr(dash + 1), 1'000'000, last)) {
            return false;
        }
        // Zero is refused because n - 1 would wrap; a backward range such as "7-5" is refused too,
        // and a range adds at most 1,000,000 indexes.
        if (first == 0 || last < first) {
            return false;
        }
        for (std::uint32_t n = first; n <= last; ++n) {
            indexes.push_back(n - 1);
        }
    }
    return !indexes.empty();
}

// "0F@2,F0@300": reply bytes, each after the given milliseconds (counted from the
// previous reply, the first from the command).
bool parse_erase_replies(std::string_view text, std::vector<TimedReply>& replies)
{
    // Unlike the exchange lists, the empty text succeeds here and gives no replies. Each item
    // needs at least one byte and a delay of at most 600,000 ms, and it may carry several bytes,
    // so "0FF0@2" makes one two-byte reply.
    replies.clear();
    for (const std::string_view item : list_items(text)) {
        const std::size_t at = item.find('@');
        TimedReply reply;
        if (at == std::string_view::npos || !parse_hex_bytes(item.substr(0, at), reply.bytes) || reply.bytes.empty() ||
            !parse_into(item.substr(at + 1), 600'000, reply.delay_ms)) {
            return false;
        }
        replies.push_back(reply);
    }
    return true;
}

}  // namespace

const char* sim_usage()
{
    return "usage: veltrik-sim [options]\n"
           "Serves the bootloader's side of the update protocol on a pseudo-terminal.\n"
           "  --link PATH                make PATH a symlink to the device (removed at exit)\n"
           "  --image PATH               write the accepted blocks to PATH at exit\n"
           "  --wire-log PATH            write a timed log of the line (CLOCK_MONOTONIC) to PATH at exit\n"
           "  --baud N                   pace every byte at N baud, both ways (default 115200; 0: no pacing)\n"
           "  --bootloader-version M.N   bootloader version to report (default 1.4)\n"
           "  --installed-version M.N    installed firmware to report, or 'none' (default 2.0)\n"
           "  --version-report HEX       report these raw bytes instead (e.g. 0104FFFF, or 0104 for a short one)\n"
           "  --wake-silent N            leave the first N wake frames unanswered (3 or more: never answer)\n"
           "  --wake-answer HEX          answer wake frames with these bytes (default 5A5A64007143)\n"
           "  --wake-delay MS            time before a wake answer (default 1)\n"
           "  --version-delay MS         time before the version report (default 1)\n"
           "  --erase-replies LIST       erase replies as BYTE@MS, each after the one before (default 0F@2,F0@300)\n"
           "  --refuse LIST              refuse these block exchanges (counted from 1, resent blocks too; e.g. 2,5-7)\n"
           "  --refuse-status HEX        status byte sent for a refused block (default 00)\n"
           "  --bad-echo LIST            echo these block exchanges with one byte changed\n"
           "  --bad-echo-byte N          position of the changed byte in the block (default 0)\n"
           "  --silent-from N            say nothing more from block exchange N on (no echo for it)\n"
           "  --echo-delay MS            time between a block's last byte and its echo (default 0)\n"
           "  --status-delay MS          time between the verdict and the status byte (default 0)\n"
           "  --help                     print this summary and exit\n"
           "  --version                  print the version and exit\n"
           "On SIGINT or SIGTERM it prints a summary (frames seen, blocks accepted and refused, line\n"
           "settings seen at each phase), writes the image and exits.\n";
}

// Options go into locals or straight into options.behaviour during a single pass and are combined
// after the loop. Their order therefore does not matter: --refuse-status applies to every --refuse
// exchange wherever it appears. A repeated option replaces the earlier value, and this holds for
// lists too, because each parser clears its output first.
bool parse_sim_options(int argc, const char* const* argv, SimOptions& options, std::string& error)
{
    std::uint8_t bootloader_major = 1;
    std::uint8_t bootloader_minor = 4;
    std::uint8_t installed_major = 2;
    std::uint8_t installed_minor = 0;
    bool raw_report = false;
    std::uint32_t wake_silent = 0;
    std::vector<std::uint8_t> wake_answer(std::begin(wake_answer_ok), std::end(wake_answer_ok));
    std::uint8_t refuse_status = 0x00;
    std::vector<std::uint32_t> refused;
    std::vector<std::uint32_t> bad_echoes;
    std::uint32_t bad_echo_byte = 0;
    BootloaderBehaviour& b = options.behaviour;

    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        // --help and --version take no value and do not end parsing, so a bad option later on the
        // line still makes the parse fail.
        if (name == "--help" || name == "-h") {
            options.help = true;
            continue;
        }
        if (name == "--version") {
            options.version = true;
            continue;
        }
        // Any other name, known or not, needs a value, so an unknown option given last reports "no
        // value after" instead of "unknown option".
        if (i + 1 >= argc) {
            error = "no value after " + std::string(name);
            return false;
        }
        // The value is taken even if it starts with "--": "--link --image x" makes "--image" the
        // link path and then fails on "x".
        const std::string_view value = argv[++i];
        bool ok = true;
        if (name == "--link") {
            options.link_path = value;
        } else if (name == "--image") {
            options.image_path = value;
        } else if (name == "--wire-log") {
            options.wire_log_path = value;
        } else if (name == "--baud") {
            ok = parse_into(value, 100'000'000, options.baud);
        } else if (name == "--bootloader-version") {
            ok = parse_version(value, bootloader_major, bootloader_minor);
        } else if (name == "--installed-version") {
            // "none" sets both bytes to 0xFF, the same bytes as "255.255".
            if (value == "none") {
                installed_major = 0xFF;
                installed_minor = 0xFF;
            } else {
                ok = parse_version(value, installed_major, installed_minor);
            }
        } else if (name == "--version-report") {
            // Once this is set, the version report is not built from the version options,
            // whichever order they came in.
            raw_report = true;
            ok = parse_hex_bytes(value, b.version_report);
        } else if (name == "--wake-silent") {
            ok = parse_into(value, 1'000, wake_silent);
        } else if (name == "--wake-answer") {
            ok = parse_hex_bytes(value, wake_answer);
        } else if (name == "--wake-delay") {
            ok = parse_into(value, 600'000, b.wake_answer_delay_ms);
        } else if (name == "--version-delay") {
            ok = parse_into(value, 600'000, b.version_delay_ms);
        } else if (name == "--erase-replies") {
            ok = parse_erase_replies(value, b.erase_replies);
        } else if (name == "--refuse") {
            ok = parse_exchange_list(value, refused);
        } else if (name == "--refuse-status") {
            std::vector<std::uint8_t> status;
            // Exactly one byte: "7F" passes, while "" and "0001" fail.
            ok = parse_hex_bytes(value, status) && status.size() == 1;
            refuse_status = ok ? status[0] : 0;
        } else if (name == "--bad-echo") {
            ok = parse_exchange_list(value, bad_echoes);
        } else if (name == "--bad-echo-byte") {
            ok = parse_into(value, 511, bad_echo_byte);
        } else if (name == "--silent-from") {
            std::uint32_t exchange = 0;
            // Numbered from 1 like the lists and stored 0-based, so "--silent-from 3" stores 2.
            ok = parse_into(value, 1'000'000, exchange) && exchange > 0;
            b.silent_from_exchange = static_cast<std::int64_t>(exchange) - 1;
        } else if (name == "--echo-delay") {
            ok = parse_into(value, 600'000, b.echo_delay_ms);
        } else if (name == "--status-delay") {
            ok = parse_into(value, 600'000, b.status_delay_ms);
        } else {
            error = "unknown option " + std::string(name);
            return false;
        }
        if (!ok) {
            error = "bad value '" + std::string(value) + "' for " + std::string(name);
            return false;
        }
    }

    // Built only after the loop, from four bytes: bootloader major and minor, then installed major
    // and minor.
    if (!raw_report) {
        b.version_report = {bootloader_major, bootloader_minor, installed_major, installed_minor};
    }
    // Wake frames after the ones listed get no answer; listing the silent ones first and
    // then three answers covers every frame the updater sends.
    b.wake_answers.assign(wake_silent, {});
    // Example: --wake-silent 2 gives five entries, two empty ones followed by three copies of
    // wake_answer.
    b.wake_answers.insert(b.wake_answers.end(), 3, wake_answer);
    // These indexes are already 0-based, so "--refuse 2" sets block_status[1]. One refuse_status
    // and one bad_echo_byte serve every listed exchange.
    for (const std::uint32_t exchange : refused) {
        b.block_status[exchange] = refuse_status;
    }
    for (const std::uint32_t exchange : bad_echoes) {
        b.echo_changed_at[exchange] = bad_echo_byte;
    }
    return true;
}
