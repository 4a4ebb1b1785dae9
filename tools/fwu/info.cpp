// SPDX-License-Identifier: MIT
#include "tools/fwu/info.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "image/update_image.h"
#include "link/device_link.h"
#include "protocol/frames.h"
#include "tools/fwu/file_facts.h"
#include "tools/fwu/messages.h"

const char info_usage[] =
    "usage: veltrik-fwu info FILE\n"
    "\n"
    "Shows what the updater makes of an update file: the payload length, the new version as\n"
    "the updater shows it, the stored and computed check values, the 512-byte blocks of the\n"
    "transfer and what the last one carries, and the time the blocks take on the line.\n"
    "Exit status 0 when the updater accepts the file, 1 when it would refuse it or it cannot\n"
    "be read.\n"
    "\n"
    "  -h, --help  show this help\n";

namespace {

// The file as the updater loads it (its first bytes, up to the capacity) and its full length.
struct LoadedFile {
    // bytes holds at most image_capacity bytes, what the updater sees; file_length counts the
    // whole file, which is read on past the capacity only to measure it.
    std::vector<std::uint8_t> bytes;
    std::uint64_t file_length;
};

// Reads the first image_capacity bytes into loaded.bytes, and only when that filled the buffer
// reads the rest in 64 KiB chunks to learn the full length; open and read errors are reported here
// and give false, while a short read at end of file is no error.
bool load_file(const char* name, LoadedFile& loaded)
{
    std::FILE* file = std::fopen(name, "rb");
    if (file == nullptr) {
        report_error("%s: cannot open: %s", name, std::strerror(errno));
        return false;
    }
    loaded.bytes.resize(image_capacity);
    const std::size_t got = std::fread(loaded.bytes.data(), 1, image_capacity, file);
    loaded.bytes.resize(got);
    loaded.file_length = got;
    if (got == image_capacity) {
        // static keeps the 64 KiB scratch buffer off the stack; the bytes read into it serve only
        // for counting.
        static std::uint8_t rest[64 * 1024];
        std::size_t more = 0;
        while ((more = std::fread(rest, 1, sizeof rest, file)) > 0) {
            loaded.file_length += more;
        }
    }
    const bool failed = std::ferror(file) != 0;
    // errno is saved before fclose can change it.
    const int read_error = errno;
    std::fclose(file);
    if (failed) {
        report_error("%s: cannot read: %s", name, std::strerror(read_error));
        return false;
    }
    return true;
}

unsigned as_unsigned(std::uint32_t value)
{
    return static_cast<unsigned>(value);
}

void print_file_line(const char* name, const LoadedFile& loaded)
{
    std::printf("file          %s, %llu bytes", name, static_cast<unsigned long long>(loaded.file_length));
    // Only the first image_capacity bytes reach the updater, so a longer file says how much of it
    // counts.
    if (loaded.file_length > image_capacity) {
        std::printf(", of which the updater reads the first %u", as_unsigned(image_capacity));
    }
    std::printf("\n");
    const char* slash = std::strrchr(name, '/');
    // Compares only the part after the last slash, so a path such as dir/ followed by the expected
    // name passes while a file under another name gets the note; only a slash is taken as a
    // separator.
    if (std::string_view(slash != nullptr ? slash + 1 : name) != update_file_name) {
        std::printf("note          the updater reads only a file named %s in its working directory\n",
                    update_file_name);
    }
}

// Three cases: no blocks for an empty payload, a last block filled by payload so no trailer byte
// is sent, or payload, then trailer, then zeros.
void print_last_block(const UpdateFileFacts& facts)
{
    const LastBlock& last = facts.last_block;
    if (facts.blocks == 0) {
        std::printf("last block    none: the payload is empty, no block is sent\n");
    } else if (last.trailer_bytes == 0) {
        std::printf("last block    %u payload bytes; version and check value are not sent\n",
                    as_unsigned(last.payload_bytes));
    } else {
        std::printf("last block    %u payload bytes, %u trailer bytes (version, check value), %u zero bytes\n",
                    as_unsigned(last.payload_bytes), as_unsigned(last.trailer_bytes), as_unsigned(last.zero_bytes));
    }
}

void print_wire_time(const UpdateFileFacts& facts)
{
    // Rounds microseconds to the nearest millisecond and prints seconds with three decimals:
    // 1'234'567 us gives 1235 ms, shown as 1.235 s.
    const std::uint64_t ms = (facts.wire_time_us + 500) / 1000;
    std::printf("wire time     %llu.%03llu s", static_cast<unsigned long long>(ms / 1000),
                static_cast<unsigned long long>(ms % 1000));
    // From one minute up, also gives minutes and whole seconds rounded from the milliseconds:
    // 90'600 ms gives 91 s, shown as 1 min 31 s.
    if (ms >= 60'000) {
        const std::uint64_t seconds = (ms + 500) / 1000;
        std::printf(" (%llu min %llu s)", static_cast<unsigned long long>(seconds / 60),
                    static_cast<unsigned long long>(seconds % 60));
    }
    std::printf(" at %u baud (%u bytes per block: block, echo, verdict, status; %u bits a byte)\n",
                as_unsigned(bootloader_baud), as_unsigned(block_exchange_bytes), as_unsigned(line_bits_per_byte));
}

void print_facts(const UpdateFileFacts& facts)
{
    std::printf("payload       %u bytes\n", as_unsigned(facts.payload_length));
    std::printf("new version   %u.%u\n", static_cast<unsigned>(facts.version.major),
                static_cast<unsigned>(facts.version.minor));
    std::printf("check value   stored 0x%04X, computed 0x%04X: %s\n", static_cast<unsigned>(facts.stored_check),
                static_cast<unsigned>(facts.computed_check),
                facts.stored_check == facts.computed_check ? "match" : "MISMATCH");
    std::printf("blocks        %u of %u bytes\n", as_unsigned(facts.blocks), as_unsigned(block_size));
    print_last_block(facts);
    print_wire_time(facts);
}

}  // namespace

// Parses every argv entry from index 0: one FILE, -h or --help, and -- to end options; a lone "-"
// is a file name, since options need more than one character. Unreadable and refused files both
// exit with exit_failure.
int run_info(int argc, char** argv)
{
    const char* name = nullptr;
    bool options_ended = false;
    for (int i = 0; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (!options_ended && argument.size() > 1 && argument[0] == '-') {
            if (argument == "--") {
                options_ended = true;
            } else if (argument == "-h" || argument == "--help") {
                std::fputs(info_usage, stdout);
                return exit_ok;
            } else {
                return usage_error("info: unknown option '%s'", argv[i]);
            }
        } else if (name != nullptr) {
            return usage_error("info: unexpected argument '%s'", argv[i]);
        } else {
            name = argv[i];
        }
    }
    if (name == nullptr) {
        return usage_error("info: needs FILE");
    }

    LoadedFile loaded;
    if (!load_file(name, loaded)) {
        return exit_failure;
    }
    // Only the loaded bytes are inspected, as the updater sees them; their count is at most
    // image_capacity.
    const UpdateFileFacts facts =
        inspect_update_file(loaded.bytes.data(), static_cast<std::uint32_t>(loaded.bytes.size()));
    print_file_line(name, loaded);
    // Without a trailer the other facts are not meaningful, so only the file line and the result
    // are printed.
    if (facts.has_trailer) {
        print_facts(facts);
    }
    if (update_file_accepted(facts)) {
        std::printf("result        the updater accepts this file\n");
        return exit_ok;
    }
    const char* reason =
        facts.has_trailer ? "the check value does not match" : "it is too short to hold version and check value";
    std::printf("result        the updater refuses this file with \"Hex-file error.\": %s\n", reason);
    // Flushed so the result line is written before report_error's message.
    std::fflush(stdout);
    report_error("%s: the updater would refuse this file: %s", name, reason);
    return exit_failure;
}
