// SPDX-License-Identifier: MIT
// The tests' clock: time moves only when the updater pauses or waits on the simulated
// console or bridge.

#include "flow/timing.h"
#include "tests/sim/sim.h"
#include "tests/sim/sim_state.h"

namespace sim {

ClockState clock_state;

std::uint64_t elapsed()
{
    return clock_state.elapsed;
}

void advance(std::uint64_t ms)
{
    clock_state.elapsed += ms;
}

void set_tick_start(std::uint32_t tick)
{
    clock_state.tick_start = tick;
}

const std::vector<std::uint32_t>& pauses()
{
    return clock_state.pauses;
}

}  // namespace sim

std::uint32_t tick_ms()
{
    ++sim::clock_state.tick_reads;
    return static_cast<std::uint32_t>(sim::clock_state.tick_start + sim::clock_state.elapsed);
}

void pause_ms(std::uint32_t ms)
{
    sim::clock_state.pauses.push_back(ms);
    sim::advance(ms);
}
