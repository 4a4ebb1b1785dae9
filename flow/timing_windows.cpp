// SPDX-License-Identifier: MIT
// The clock on Windows: the system's millisecond tick count and a sleep.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "flow/timing.h"

namespace {

// Milliseconds since start, by the performance counter, which (unlike the tick count)
// has a resolution well below a millisecond.
std::uint64_t precise_ms_since(const LARGE_INTEGER& start)
{
    LARGE_INTEGER now{};
    LARGE_INTEGER frequency{};
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    const auto ticks = static_cast<std::uint64_t>(now.QuadPart - start.QuadPart);
    const auto per_second = static_cast<std::uint64_t>(frequency.QuadPart);
    return ticks / per_second * 1000u + ticks % per_second * 1000u / per_second;
}

}  // namespace

std::uint32_t tick_ms()
{
    // 32 bits, wrapping to 0 about every 49.7 days.
    return GetTickCount();
}

void pause_ms(std::uint32_t ms)
{
    // Sleep may end up to a timer tick early; sleep again until the full time has passed.
    LARGE_INTEGER start{};
    QueryPerformanceCounter(&start);
    for (std::uint64_t slept = precise_ms_since(start); slept < ms; slept = precise_ms_since(start)) {
        const std::uint64_t left = ms - slept;
        Sleep(static_cast<DWORD>(left < INFINITE ? left : INFINITE - 1));
    }
}
