// SPDX-License-Identifier: MIT
#include "tools/fwu/messages.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Both reporters format through here, so each message is one line on standard error: the
// "veltrik-fwu: " prefix, the text, then a newline.
void vreport(const char* format, std::va_list arguments)
{
    std::fprintf(stderr, "%s: ", program_name);
    std::vfprintf(stderr, format, arguments);
    std::fputc('\n', stderr);
}

}  // namespace

void report_error(const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    vreport(format, arguments);
    va_end(arguments);
}

// Writes the same line as report_error plus a hint, and returns exit_usage so callers can write
// "return usage_error(...)".
int usage_error(const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    vreport(format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "Try '%s --help'.\n", program_name);
    return exit_usage;
}
