// SPDX-License-Identifier: MIT
// veltrik-demo: the updater's whole run against a device on the serial line given as the
// only argument (the simulator's pseudo-terminal), instead of the first /dev/ttyUSB<n>.
// Everything else is the product's run, unchanged.

#include <cstdio>
#include <cstring>

#include "flow/console.h"
#include "flow/ending_signals.h"
#include "flow/run.h"
#include "link/driver_linux.h"

namespace {

const char usage[] =
    "usage: veltrik-demo DEVICE-PATH\n"
    "       veltrik-demo --help | --version\n"
    "\n"
    "Runs veltrik-update's whole dialogue, unchanged, against the device on the serial line\n"
    "DEVICE-PATH (for example the line that veltrik-sim makes) instead of the first\n"
    "/dev/ttyUSB<n>. The update file Veltrik.fwu is read from the current directory.\n"
    "\n"
    "Exit status: 1 after a complete update, 0 after any other ending (as veltrik-update),\n"
    "2 when the command line is wrong.\n";

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("veltrik-demo %s\n", VELTRIK_VERSION);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "veltrik-demo: needs one DEVICE-PATH\n%s", usage);
        return 2;
    }
    // A device path is a file name; an option that is none of the above is a mistake, not
    // a line to update through.
    if (argv[1][0] == '-') {
        std::fprintf(stderr, "veltrik-demo: unknown option '%s'\n%s", argv[1], usage);
        return 2;
    }
    use_bridge_device_path(argv[1]);
    catch_ending_signals();
    console_open();
    const int status = run_update();
    console_close();
    release_ending_signals();
    return status;
}
