// SPDX-License-Identifier: MIT
#include "flow/console.h"

#include <cstring>

namespace {

// Long enough for every text of the updater; longer formats are cut, never overrun.
char text_buffer[256];

// Digits are collected lowest first and written back in reverse. Negating in unsigned arithmetic
// also handles INT_MIN. For -305 the digits are 5, 0, 3 and the output is "-305", cut short
// wherever capacity runs out.
std::size_t append_decimal(char* out, std::size_t at, std::size_t capacity, int value)
{
    char digits[12];
    std::size_t count = 0;
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0 && at < capacity) {
        out[at++] = '-';
    }
    while (count > 0 && at < capacity) {
        out[at++] = digits[--count];
    }
    return at;
}

// "%d" becomes the value and "%%" becomes "%". Anything else, including a lone "%", is copied as
// it is. The output has no terminating NUL; the returned length bounds it.
std::size_t format_text(char* out, std::size_t capacity, const char* format, int value)
{
    std::size_t at = 0;
    for (const char* p = format; *p != '\0' && at < capacity; ++p) {
        if (p[0] == '%' && p[1] == 'd') {
            at = append_decimal(out, at, capacity, value);
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            out[at++] = '%';
            ++p;
        } else {
            out[at++] = *p;
        }
    }
    return at;
}

}  // namespace

void print_text(const char* format)
{
    console_write(format, std::strlen(format));
}

void print_text(const char* format, int value)
{
    // The length is at most sizeof text_buffer, and longer text is silently cut.
    const std::size_t length = format_text(text_buffer, sizeof text_buffer, format, value);
    console_write(text_buffer, length);
}
