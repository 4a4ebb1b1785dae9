// SPDX-License-Identifier: MIT
#include "tools/doctor/verdict.h"

#include "tools/doctor/update_file_report.h"

// The findings are checked in the updater's order, the update file first and then the line, so a
// missing or damaged file wins over any line finding; only a reachable line with a good file
// returns doctor_exit_reachable, every other case doctor_exit_not.
int report_verdict(std::FILE* out, const UpdateFileFinding& file, const LineFinding& line)
{
    std::fputs("\nverdict: ", out);
    int status = doctor_exit_not;
    if (file.state == UpdateFileState::missing) {
        std::fprintf(out, "would show Update-file not found.: %s", file.reason);
    } else if (file.state == UpdateFileState::damaged) {
        std::fprintf(out, "would show Hex-file error.: %s", file.reason);
    } else if (line.reach == LineReach::not_found) {
        std::fprintf(out, "would show Device not found!: %s", line.cause);
    } else if (line.reach == LineReach::unknown) {
        std::fprintf(out, "cannot tell whether veltrik-update would reach the device: %s", line.cause);
    } else {
        std::fprintf(out, "would update through %s", line.line);
        if (line.caveat[0] != '\0') {
            std::fprintf(out, ", but %s", line.caveat);
        }
        status = doctor_exit_reachable;
    }
    std::fputc('\n', out);
    std::fflush(out);
    return status;
}

// The update file is checked after the line's part has been printed, so its section follows it in
// the report.
int finish_report(std::FILE* out, const LineFinding& line)
{
    const UpdateFileFinding file = report_update_file(out);
    return report_verdict(out, file, line);
}
