// SPDX-License-Identifier: MIT
#include "tools/doctor/update_file_report.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "image/crc16.h"
#include "image/update_image.h"
#include "tools/doctor/text.h"

namespace {

// Falls back to the words "the working directory" when the path cannot be had, so the report
// always names some place.
void working_directory(char* out, std::size_t capacity)
{
#ifdef _WIN32
    const DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(capacity), out);
    // GetCurrentDirectoryA returns zero on failure and, when the buffer is too small, the size it
    // needs including the terminator, which is never below capacity.
    const bool known = length > 0 && length < capacity;
#else
    const bool known = getcwd(out, capacity) != nullptr;
#endif
    if (!known) {
        out[0] = '\0';
        append_text(out, capacity, "the working directory");
    }
}

}  // namespace

UpdateFileFinding report_update_file(std::FILE* out)
{
    char directory[1024];
    working_directory(directory, sizeof directory);
    std::fprintf(out, "\nUpdate file %s in %s:\n", update_file_name, directory);
    UpdateFileFinding finding{UpdateFileState::good, ""};

    // The image is cleared before loading, and each return after a successful load clears it
    // again.
    reset_update_image();
    if (!load_update_file()) {
        std::fprintf(out, "  not found, or not readable\n");
        finding.state = UpdateFileState::missing;
        append_text(finding.reason, sizeof finding.reason, "there is no readable %s in %s", update_file_name,
                    directory);
        return finding;
    }
    const std::uint32_t length = update_image.length;
    std::fprintf(out, "  %lu bytes%s\n", static_cast<unsigned long>(length),
                 length == image_capacity ? ", the most the updater reads of a file" : "");
    // The version and check value come from the trailer, so a file shorter than it is reported as
    // damaged before they are read.
    if (length < image_trailer_size) {
        std::fprintf(out, "  too short to hold a version and a check value\n");
        finding.state = UpdateFileState::damaged;
        append_text(finding.reason, sizeof finding.reason,
                    "%s is too short (%lu bytes) to hold a version and a check value", update_file_name,
                    static_cast<unsigned long>(length));
        reset_update_image();
        return finding;
    }
    const FirmwareVersion version = new_version(update_image);
    const unsigned stored = stored_check_value(update_image);
    // The check value covers all bytes but its own last two; this computed value is only printed,
    // while the verdict comes from check_update_image.
    const unsigned computed = image_crc16(update_image.data, length - 2, image_crc_seed);
    std::fprintf(out, "  version %u.%u, payload %lu bytes\n", static_cast<unsigned>(version.major),
                 static_cast<unsigned>(version.minor), static_cast<unsigned long>(payload_length(update_image)));
    const bool right = check_update_image();
    std::fprintf(out, "  check value: stored 0x%04X, computed 0x%04X: %s\n", stored, computed,
                 right ? "right" : "wrong, the file is damaged");
    // Only a wrong check value changes the state here; a good file keeps the empty reason.
    if (!right) {
        finding.state = UpdateFileState::damaged;
        append_text(finding.reason, sizeof finding.reason,
                    "the check value of %s is wrong (stored 0x%04X, computed 0x%04X): the file is damaged",
                    update_file_name, stored, computed);
    }
    reset_update_image();
    return finding;
}
