// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdio>

// USB devices of the bridge chip's maker that have no serial line: attached, but without the
// bridge's kernel driver bound to them. Prints a row for each; returns how many there are.
std::size_t report_bridges_without_line(const char* sysfs, std::FILE* out);
