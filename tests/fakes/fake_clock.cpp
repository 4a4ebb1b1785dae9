// SPDX-License-Identifier: MIT
// The tests' clock: time moves only when the updater pauses or waits on the simulated
// console or bridge.

#include "flow/timing.h"
#include "tests/fakes/fake_state.h"
#include "tests/fakes/fakes.h"

namespace fake {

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

void reset_clock()
{
    clock_state.elapsed = 0;
    clock_state.tick_start = 0;
    clock_state.tick_reads = 0;
    clock_state.pauses.clear();  // its storage kept for the next run
}

const std::vector<std::uint32_t>& pauses()
{
    return clock_state.pauses;
}

}  // namespace fake

std::uint32_t tick_ms()
{
    ++fake::clock_state.tick_reads;
    return static_cast<std::uint32_t>(fake::clock_state.tick_start + fake::clock_state.elapsed);
}

void pause_ms(std::uint32_t ms)
{
    fake::clock_state.pauses.push_back(ms);
    fake::advance(ms);
}
