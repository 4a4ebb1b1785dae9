// SPDX-License-Identifier: MIT
// The platform's clock, on Linux and on Windows: a pause lasts at least what it is asked for,
// fractions of a second included (the 100 ms before the line is opened again, the second
// before an ending), and not much longer; the tick count follows the pause.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>

#include "flow/timing.h"

namespace {

// How far the tick count may stand from the pause it spans: Windows's system tick advances in
// steps of up to 16 ms. (A tick a thousandth fast, each deadline of the run that much short,
// is told apart on Linux, below.)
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

#if defined(__linux__)
// On Linux the tick count is the monotonic clock's milliseconds, from an arbitrary start: it
// keeps one distance from them, second after second, so that every deadline of the run spans
// its milliseconds exactly. Only readings where the clock stays in one millisecond on both
// sides of the tick are compared.
TEST(Timing, TheTickCountKeepsToTheMonotonicClocksMilliseconds)
{
    const auto clock_ms = [] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                          static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u);
    };
    bool first = true;
    std::uint32_t distance = 0;
    int compared = 0;
    const auto began = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(2200)) {
        const std::uint32_t before = clock_ms();
        const std::uint32_t tick = tick_ms();
        if (clock_ms() == before) {
            if (first) {
                distance = tick - before;
                first = false;
            }
            ASSERT_EQ(tick - before, distance) << "after " << compared << " readings";
            ++compared;
        }
        pause_ms(1);
    }
    EXPECT_GT(compared, 100);
}
#endif

}  // namespace
