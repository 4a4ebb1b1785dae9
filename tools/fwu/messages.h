// SPDX-License-Identifier: MIT
#pragma once

// Exit statuses and error messages of veltrik-fwu. Errors go to standard error, prefixed
// with the program's name; results go to standard output.

inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1;  // a file refused, missing or not written
inline constexpr int exit_usage = 2;    // the command line is wrong

inline constexpr char program_name[] = "veltrik-fwu";

[[gnu::format(printf, 1, 2)]] void report_error(const char* format, ...);

// Reports a command-line error with a pointer to the help, and returns exit_usage.
[[gnu::format(printf, 1, 2)]] int usage_error(const char* format, ...);
