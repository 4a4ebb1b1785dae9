// SPDX-License-Identifier: MIT
// veltrik-doctor: what veltrik-update would meet here, and why it would or would not reach
// the device. It opens no device and no serial line, sends nothing and changes nothing.

#include <cstdio>
#include <cstring>

#include "tools/doctor/line_report.h"
#include "tools/doctor/verdict.h"

namespace {

const char usage[] =
    "usage: veltrik-doctor\n"
    "       veltrik-doctor --help | --version\n"
    "\n"
    "Reports what veltrik-update would meet here: the bridge it would open and what may\n"
    "stop it (another maker's adapter, permissions, a program holding the line, a missing\n"
    "driver), and the update file Veltrik.fwu in the current directory. The last line is the\n"
    "verdict: what veltrik-update would do. It opens no device, sends nothing and changes\n"
    "nothing; any user may run it.\n"
    "\n"
    "Exit status: 0 when veltrik-update would reach the device with a good update file, 1\n"
    "otherwise, 2 when the command line is wrong.\n";

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("veltrik-doctor %s\n", VELTRIK_VERSION);
        return 0;
    }
    if (argc != 1) {
        std::fprintf(stderr, "veltrik-doctor: unexpected argument '%s'\n%s", argv[1], usage);
        return doctor_exit_usage;
    }
    std::printf("veltrik-doctor %s: what veltrik-update would meet here (nothing is opened or changed)\n\n",
                VELTRIK_VERSION);
    const LineFinding line = report_line(stdout);
    return finish_report(stdout, line);
}
