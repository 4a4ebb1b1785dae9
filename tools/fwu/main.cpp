// SPDX-License-Identifier: MIT
// veltrik-fwu: makes update files for the updater and shows what a given one holds.

#include <cstdio>
#include <string_view>

#include "tools/fwu/info.h"
#include "tools/fwu/messages.h"
#include "tools/fwu/pack.h"

namespace {

// Printed on -h, --help or help. The exit statuses it lists are the values of exit_ok,
// exit_failure and exit_usage in messages.h.
const char main_usage[] =
    "usage: veltrik-fwu pack FIRMWARE MAJOR.MINOR [-o OUT] [--force]\n"
    "       veltrik-fwu info FILE\n"
    "       veltrik-fwu --version\n"
    "\n"
    "Makes and inspects update files for veltrik-update.\n"
    "\n"
    "  pack  make an update file (default Veltrik.fwu) from a raw firmware binary\n"
    "  info  show what an update file holds and whether the updater accepts it\n"
    "\n"
    "'veltrik-fwu COMMAND --help' describes a command. Exit status: 0 on success, 1 when a\n"
    "file is refused or cannot be read or written, 2 when the command line is wrong.\n";

}  // namespace

int main(int argc, char** argv)
{
    // With no command at all, the result is a usage error, which returns exit_usage (2).
    if (argc < 2) {
        return usage_error("needs a command: pack or info");
    }
    const std::string_view command = argv[1];
    // Help is recognised only as the first argument, so "veltrik-fwu pack --help" reaches
    // run_pack, which prints its own help.
    if (command == "-h" || command == "--help" || command == "help") {
        std::fputs(main_usage, stdout);
        return exit_ok;
    }
    if (command == "--version") {
        std::printf("%s %s\n", program_name, VELTRIK_VERSION);
        return exit_ok;
    }
    if (command == "pack") {
        // The subcommand gets argv with the program name and command removed. For example,
        // "veltrik-fwu pack fw.bin 1.2" gives argc 2 and argv {"fw.bin", "1.2"}.
        return run_pack(argc - 2, argv + 2);
    }
    if (command == "info") {
        return run_info(argc - 2, argv + 2);
    }
    // Every other first argument is refused here, including options such as "-v".
    return usage_error("unknown command '%s'", argv[1]);
}
