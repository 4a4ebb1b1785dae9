// SPDX-License-Identifier: MIT
// The Linux clock: a pause lasts at least what it is asked for, fractions of a second included
// (the 100 ms before the line is opened again, the second before an ending), and not much
// longer; the tick count follows the monotonic clock through it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "flow/timing.h"

namespace {

TEST(Timing, APauseLastsItsMillisecondsAndTheTickCountsThem)
{
    for (const std::uint32_t ms : {1u, 100u, 250u, 1100u}) {
        const auto began = std::chrono::steady_clock::now();
        const std::uint32_t tick_began = tick_ms();
        pause_ms(ms);
        const std::uint32_t ticked = tick_ms() - tick_began;
        const auto lasted =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
        EXPECT_GE(lasted, ms) << "a pause of " << ms << " ms";
        EXPECT_LT(lasted, ms + 500) << "a pause of " << ms << " ms";
        EXPECT_GE(ticked + 1, ms) << "the tick count over a pause of " << ms << " ms";
        // Within a few milliseconds: a tick a thousandth fast, which no wait of the run could
        // tell apart, is not told apart here either.
        EXPECT_LE(ticked, lasted + 3) << "the tick count over a pause of " << ms << " ms";
    }
}

}  // namespace
