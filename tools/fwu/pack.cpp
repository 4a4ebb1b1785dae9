// SPDX-License-Identifier: MIT
#include "tools/fwu/pack.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "image/crc16.h"
#include "image/update_image.h"
#include "tools/fwu/messages.h"
#include "tools/fwu/output_file.h"
#include "tools/fwu/version_argument.h"

// Printed by run_pack when -h or --help appears, even if other arguments are missing.
const char pack_usage[] =
    "usage: veltrik-fwu pack FIRMWARE MAJOR.MINOR [-o OUT] [--force]\n"
    "\n"
    "Makes an update file from a raw firmware binary: the firmware bytes unchanged, then the\n"
    "version (MAJOR and MINOR, each 0 to 255) and the check value the updater verifies.\n"
    "\n"
    "  -o, --output OUT  write OUT instead of Veltrik.fwu in the current directory\n"
    "  -f, --force       replace OUT if it exists\n"
    "  -h, --help        show this help\n";

namespace {

// The largest firmware the updater takes: its load limit less version and check value.
constexpr std::uint32_t max_payload = image_capacity - image_trailer_size;

// Filled by parse_pack_arguments. firmware and version stay null until both positional arguments
// are present, and help set means the other fields may be incomplete.
struct PackArguments {
    const char* firmware = nullptr;
    const char* version = nullptr;
    // Without -o, the file is written under update_file_name in the current directory.
    const char* output = update_file_name;
    bool force = false;
    bool help = false;
};

// Nullopt after a usage error has been reported.
std::optional<PackArguments> parse_pack_arguments(int argc, char** argv)
{
    PackArguments arguments;
    const char* positional[2] = {nullptr, nullptr};
    int positional_count = 0;
    bool options_ended = false;
    // Options and positional arguments may come in any order.
    for (int i = 0; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // A lone "-" has size 1, so it is taken as a positional argument. After "--", every
        // argument is positional, which lets a file name start with "-".
        if (!options_ended && argument.size() > 1 && argument[0] == '-') {
            if (argument == "--") {
                options_ended = true;
            } else if (argument == "-h" || argument == "--help") {
                arguments.help = true;
            } else if (argument == "-f" || argument == "--force") {
                arguments.force = true;
            } else if (argument == "-o" || argument == "--output") {
                // "-o" as the last argument has no value to take.
                if (i + 1 == argc) {
                    usage_error("pack: %s needs a file name", argv[i]);
                    return std::nullopt;
                }
                // The pre-increment consumes the value so the next pass does not see it as a
                // positional argument.
                arguments.output = argv[++i];
            } else if (argument.starts_with("--output=")) {
                // "--output=" with nothing after it gives an empty name, which is refused below
                // unless help was asked for.
                arguments.output = argv[i] + std::strlen("--output=");
            } else {
                usage_error("pack: unknown option '%s'", argv[i]);
                return std::nullopt;
            }
        } else if (positional_count == 2) {
            usage_error("pack: unexpected argument '%s'", argv[i]);
            return std::nullopt;
        } else {
            positional[positional_count++] = argv[i];
        }
    }
    // Help wins over checks made after the loop. It does not win over errors already returned
    // inside the loop, such as an unknown option placed before -h.
    if (arguments.help) {
        return arguments;
    }
    if (positional_count < 2) {
        usage_error("pack: needs FIRMWARE and MAJOR.MINOR");
        return std::nullopt;
    }
    if (arguments.output[0] == '\0') {
        usage_error("pack: the output file name is empty");
        return std::nullopt;
    }
    arguments.firmware = positional[0];
    arguments.version = positional[1];
    return arguments;
}

// The size arrives as text so the caller can give either an exact st_size or "more than N" for
// input whose length is unknown.
void report_too_large(const char* firmware, const char* size)
{
    report_error(
        "%s: firmware of %s bytes is too large; the updater takes at most %u bytes of firmware "
        "(%u with version and check value)",
        firmware, size, static_cast<unsigned>(max_payload), static_cast<unsigned>(image_capacity));
}

struct CopiedPayload {
    std::uint32_t length;
    std::uint16_t check;  // over the payload so far, from the image seed
};

// Copies the firmware to the output. Nullopt after the error has been reported.
std::optional<CopiedPayload> copy_payload(std::FILE* firmware, const char* name, OutputFile& output)
{
    // At 64 KiB the buffer is static to keep it off the stack. The function therefore does not
    // re-enter.
    static std::uint8_t chunk[64 * 1024];
    // The CRC starts from image_crc_seed and is chained across chunks, so the result equals one
    // image_crc16 call over the whole payload.
    CopiedPayload copied{0, image_crc_seed};
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, firmware);
        // Checked before adding, so copied.length never exceeds max_payload and the subtraction
        // cannot underflow. This also catches input with no size known in advance, such as a pipe.
        // With length already at max_payload - 10, a chunk of 11 bytes is refused.
        if (got > max_payload - copied.length) {
            char size[32];
            std::snprintf(size, sizeof size, "more than %u", static_cast<unsigned>(max_payload));
            report_too_large(name, size);
            return std::nullopt;
        }
        // At end of file fread returns 0, and nothing is hashed or written.
        if (got > 0) {
            copied.check = image_crc16(chunk, static_cast<std::uint32_t>(got), copied.check);
            copied.length += static_cast<std::uint32_t>(got);
            // write_output has already reported the error. The caller removes the temporary file.
            if (!write_output(output, chunk, got)) {
                return std::nullopt;
            }
        }
        // A short read means end of file or an error; ferror below tells them apart. A payload
        // that is an exact multiple of 64 KiB takes one more read, which returns 0.
        if (got < sizeof chunk) {
            break;
        }
    }
    // errno still holds the failing fread's error, since only a successful write_output ran after
    // it in that pass.
    if (std::ferror(firmware)) {
        report_error("%s: cannot read: %s", name, std::strerror(errno));
        return std::nullopt;
    }
    return copied;
}

// Opens the firmware and refuses what cannot become an update file before any output exists.
std::FILE* open_firmware(const char* name)
{
    std::FILE* firmware = std::fopen(name, "rb");
    if (firmware == nullptr) {
        report_error("%s: cannot open: %s", name, std::strerror(errno));
        return nullptr;
    }
    struct stat status;
    // If fstat fails, these early checks are skipped, and copy_payload still enforces the size
    // limit.
    if (fstat(fileno(firmware), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            report_error("%s: is a directory", name);
            std::fclose(firmware);
            return nullptr;
        }
        // Only a regular file's st_size is its length. Pipes and devices are bounded while copying
        // instead.
        if (S_ISREG(status.st_mode) && status.st_size > static_cast<off_t>(max_payload)) {
            char size[32];
            std::snprintf(size, sizeof size, "%lld", static_cast<long long>(status.st_size));
            report_too_large(name, size);
            std::fclose(firmware);
            return nullptr;
        }
    }
    return firmware;
}

}  // namespace

// The steps run in a set order: arguments, version, the existing-file check, opening the firmware,
// then the output. Every refusal that needs no output happens before a temporary file exists.
int run_pack(int argc, char** argv)
{
    const std::optional<PackArguments> arguments = parse_pack_arguments(argc, argv);
    if (!arguments) {
        return exit_usage;
    }
    if (arguments->help) {
        std::fputs(pack_usage, stdout);
        return exit_ok;
    }
    const std::optional<FirmwareVersion> version = parse_version_argument(arguments->version);
    if (!version) {
        return usage_error("pack: version '%s' is not MAJOR.MINOR with both numbers from 0 to 255", arguments->version);
    }
    struct stat existing;
    // lstat counts even a dangling symbolic link as existing. This early check only avoids reading
    // the firmware for nothing: commit_output refuses to replace the file again when it renames.
    if (!arguments->force && lstat(arguments->output, &existing) == 0) {
        report_error("'%s' already exists; use --force to replace it", arguments->output);
        return exit_failure;
    }

    std::FILE* firmware = open_firmware(arguments->firmware);
    if (firmware == nullptr) {
        return exit_failure;
    }
    OutputFile output;
    if (!begin_output(arguments->output, output)) {
        std::fclose(firmware);
        return exit_failure;
    }
    const std::optional<CopiedPayload> payload = copy_payload(firmware, arguments->firmware, output);
    // The firmware is closed whether or not the copy succeeded.
    std::fclose(firmware);
    if (!payload) {
        // Removes the partly written temporary file. Nothing ever appears at the output path.
        abandon_output(output);
        return exit_failure;
    }

    std::uint8_t trailer[image_trailer_size] = {version->major, version->minor, 0, 0};
    // The CRC continues from the payload's value over only the two version bytes. The stored check
    // value therefore covers payload and version but not itself.
    const std::uint16_t check = image_crc16(trailer, 2, payload->check);
    // The high byte comes first. For example, 0xBE60 is stored as BE 60, the order the tests
    // expect.
    trailer[2] = static_cast<std::uint8_t>(check >> 8);
    trailer[3] = static_cast<std::uint8_t>(check & 0xFF);
    if (!write_output(output, trailer, sizeof trailer)) {
        abandon_output(output);
        return exit_failure;
    }
    // On failure commit_output has already reported the error and removed the temporary file, so
    // abandon_output is not called.
    if (!commit_output(output, arguments->force)) {
        return exit_failure;
    }
    // The summary goes to standard output only after the file is in place.
    std::printf("%s: payload %u bytes, version %u.%u, check value 0x%04X\n", arguments->output,
                static_cast<unsigned>(payload->length), static_cast<unsigned>(version->major),
                static_cast<unsigned>(version->minor), static_cast<unsigned>(check));
    return exit_ok;
}
