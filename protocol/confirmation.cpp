// SPDX-License-Identifier: MIT
#include "protocol/confirmation.h"

#include "flow/console.h"

namespace {

// Prints as "major.minor" with a line break, in two calls: {1, 4} gives "1.4\n". Each field is
// printed with %d, so 255 appears as "255".
void print_version(FirmwareVersion version)
{
    print_text("%d.", version.major);
    print_text("%d\n", version.minor);
}

}  // namespace

Outcome confirm_update(const VersionReport& report, FirmwareVersion new_firmware)
{
    // Built from the report's firmware fields so that it can be printed and compared in the same
    // way as the new version.
    const FirmwareVersion installed{report.firmware_major, report.firmware_minor};

    print_text("Bootloader firmware version: ");
    print_version(FirmwareVersion{report.bootloader_major, report.bootloader_minor});
    print_text("New main firmware version: ");
    print_version(new_firmware);
    if (installed.major == 0xFF && installed.minor == 0xFF) {
        print_text("Old main firmware not found. \n");
    } else {
        print_text("Old main firmware version: ");
        print_version(installed);
        // Both the older-version and same-version notices are only warnings: the question is asked
        // all the same, and only the answer decides.
        if (version_value(installed) > version_value(new_firmware)) {
            print_text("This firmvare has more early version. \n");
        }
        if (new_firmware.major == installed.major && new_firmware.minor == installed.minor) {
            print_text("This firmvare has identical version. \n");
        }
    }
    print_text("Do you want to continue (Y or N)? ");

    // Reads keys until one counts as an answer. Any other key is dropped without an echo.
    for (;;) {
        const int key = read_key();
        if (key == 'y' || key == 'Y') {
            print_text("Y \n");
            return Outcome::next;
        }
        // When there is no keyboard to read, the loop ends with a refusal instead of waiting
        // forever. Unlike Y, this branch prints nothing.
        if (key == 'n' || key == 'N' || key == no_keyboard) {
            return Outcome::declined;
        }
    }
}
