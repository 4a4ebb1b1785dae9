// SPDX-License-Identifier: MIT
#pragma once

#include <cstdio>

// What the report found, for its last line: what veltrik-update would do here, and why.

enum class LineReach { reachable, not_found, unknown };

// The line: whether the updater would open its bridge device 0, which one that is, and what
// stops it or may still get in its way.
struct LineFinding {
    LineReach reach;
    char line[160];    // the line the updater would take: "/dev/ttyUSB1", "device 0 (serial ...)"
    char cause[1024];  // when not reachable, or not known to be: why, in plain words
    char caveat[512];  // when reachable: what may still get in its way; empty when nothing
};

enum class UpdateFileState { missing, damaged, good };

struct UpdateFileFinding {
    UpdateFileState state;
    char reason[384];  // when missing or damaged: why, in plain words
};

inline constexpr int doctor_exit_reachable = 0;  // the updater would reach the device with a good file
inline constexpr int doctor_exit_not = 1;        // it would end before that
inline constexpr int doctor_exit_usage = 2;      // the command line is wrong

// Prints the verdict line: the first ending the updater would take, in the order of its run
// (the update file, then the device), or the line it would update through. Returns the exit
// status.
int report_verdict(std::FILE* out, const UpdateFileFinding& file, const LineFinding& line);

// The rest of the report after the line's part: the update file in the working directory
// and the verdict. Returns the exit status.
int finish_report(std::FILE* out, const LineFinding& line);
