// SPDX-License-Identifier: MIT
#pragma once

// State shared by the fake clock, console and bridge.

#include <cstdint>
#include <vector>

namespace fake {

struct ClockState {
    std::uint64_t elapsed = 0;
    std::uint32_t tick_start = 0;
    std::uint64_t tick_reads = 0;
    std::vector<std::uint32_t> pauses;
};

extern ClockState clock_state;

void reset_clock();
void reset_console();
void reset_bridge();

}  // namespace fake
