// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tools/sim/summary.h"

namespace {

constexpr std::int64_t ms = 1'000'000;

TEST(MedianExchange, NeedsTwoExchanges)
{
    EXPECT_LT(median_exchange_ms({}), 0);
    EXPECT_LT(median_exchange_ms({5 * ms}), 0);
}

TEST(MedianExchange, IsTheMiddleSpanBetweenExchangeEnds)
{
    // Spans 89, 95, 89, 400 (a stall) and 90: the stall does not move the median.
    EXPECT_DOUBLE_EQ(median_exchange_ms({0, 89 * ms, 184 * ms, 273 * ms, 673 * ms, 763 * ms}), 90.0);
}

TEST(MedianExchange, EvenNumberOfSpansTakesTheMeanOfTheMiddleTwo)
{
    EXPECT_DOUBLE_EQ(median_exchange_ms({1000 * ms, 1089 * ms, 1179 * ms}), 89.5);
}

}  // namespace
