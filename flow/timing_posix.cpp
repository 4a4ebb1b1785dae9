// SPDX-License-Identifier: MIT
#include <cerrno>
#include <ctime>

#include "flow/timing.h"

std::uint32_t tick_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto ms =
        static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u;
    // Only the low 32 bits are kept, so the count wraps to 0 as tick_ms promises.
    return static_cast<std::uint32_t>(ms);
}

void pause_ms(std::uint32_t ms)
{
    timespec remaining{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1'000'000L};
    // An interrupted nanosleep writes the time still left into remaining, so the loop sleeps only
    // for the rest.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}
