// SPDX-License-Identifier: MIT
#include "tools/doctor/text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void append_text(char* buffer, std::size_t capacity, const char* format, ...)
{
    if (capacity == 0) {
        return;
    }
    // strnlen stops at capacity - 1, so an unterminated buffer counts as full and is ended at its
    // last byte.
    const std::size_t used = strnlen(buffer, capacity - 1);
    buffer[used] = '\0';
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer + used, capacity - used, format, arguments);
    va_end(arguments);
}

bool format_path(char* out, std::size_t capacity, const char* format, ...)
{
    if (capacity == 0) {
        return false;
    }
    std::va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(out, capacity, format, arguments);
    va_end(arguments);
    // A negative length is an encoding error; a length equal to capacity or above means the text
    // and its terminator did not fit.
    if (length < 0 || static_cast<std::size_t>(length) >= capacity) {
        out[0] = '\0';
        return false;
    }
    return true;
}
