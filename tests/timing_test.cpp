// SPDX-License-Identifier: MIT
// The platform's clock, on Linux and on Windows: a pause lasts at least what it is asked for,
// fractions of a second included (the 100 ms before the line is opened again, the second
// before an ending), and not much longer; the tick count follows the pause.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "flow/timing.h"

namespace {

// How far the tick count may stand from the pause it spans: Windows's system tick advances in
// steps of up to 16 ms. (A tick a thousandth fast, which no wait of the run could tell apart,
// is not told apart here either.)
constexpr std::uint32_t tick_granularity_ms = 16;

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
        EXPECT_GE(ticked + tick_granularity_ms, ms) << "the tick count over a pause of " << ms << " ms";
        EXPECT_LE(ticked, lasted + tick_granularity_ms) << "the tick count over a pause of " << ms << " ms";
    }
}

}  // namespace
