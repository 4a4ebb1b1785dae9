// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

// Appends a formatted text to the string in buffer, cutting it short where buffer ends; the
// result is always a terminated string.
[[gnu::format(printf, 3, 4)]] void append_text(char* buffer, std::size_t capacity, const char* format, ...);

// Writes a formatted path into out; false, with out empty, when it does not fit whole (a path
// cut short would name another file).
[[gnu::format(printf, 3, 4)]] bool format_path(char* out, std::size_t capacity, const char* format, ...);
