// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

// Reading what the system shows in /proc, sysfs, /etc and the lock directory, with fixed
// buffers. Only regular files are ever opened: never a device node, so never a serial line.

// The first capacity - 1 bytes of a regular file, with a trailing line break taken off.
// False when path is not a readable regular file.
bool read_small_file(const char* path, char* out, std::size_t capacity);

// Calls visit with each line of a regular file, without its line break; a line longer than
// the buffer is cut short. visit returns false to stop, and must not read another file this
// way meanwhile (the buffers are shared). False when the file cannot be read.
bool for_each_line(const char* path, bool (*visit)(const char* line, void* context), void* context);

// The last part of the path a symbolic link points to ("ftdi_sio" for ../drivers/ftdi_sio);
// false when path is no readable link.
bool link_target_name(const char* path, char* out, std::size_t capacity);

// The command name of a process as /proc shows it (its comm), or "?" when it is not shown.
void process_name(const char* proc, long pid, char* out, std::size_t capacity);
