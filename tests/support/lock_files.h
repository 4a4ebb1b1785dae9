// SPDX-License-Identifier: MIT
#pragma once

// Serial-line lock files in the tests: what one holds, a PID that no process has, and what a
// file holds.

#include <string>

// What a lock file holds for this PID: ten characters, right-aligned, and a newline.
std::string lock_file_text(long pid);

// The PID of a process that has ended and been reaped: no process has it (until the system
// gives it out again, far later).
long gone_pid();

// The whole text of the file at path; empty when there is none.
std::string file_text(const std::string& path);
