// SPDX-License-Identifier: MIT
// Which failed runs may run again: only those whose every failure a stall can cause, with
// the stall where it would have caused it.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/reruns/rerun_policy.h"

namespace {

constexpr std::int64_t ms = 1'000'000;

// A transfer on the wire: block 1 ends at 1,000 ms; block 2 arrives in pieces from 1,010 ms
// and its echo goes out from 1,060 ms, with a 400 ms hole from 1,080 ms on.
const std::vector<WireEvent> split_echo = {
    {WireEvent::received, 900 * ms, 64}, {WireEvent::exchange, 1000 * ms, 0},
    {WireEvent::received, 1010 * ms, 64}, {WireEvent::received, 1050 * ms, 64},
    {WireEvent::sent, 1060 * ms, 200},    {WireEvent::sent, 1080 * ms, 100},
    {WireEvent::sent, 1480 * ms, 212},
};
// The same exchange with its echo in one piece.
const std::vector<WireEvent> whole_echo = {
    {WireEvent::received, 900 * ms, 64}, {WireEvent::exchange, 1000 * ms, 0},
    {WireEvent::received, 1010 * ms, 64}, {WireEvent::received, 1050 * ms, 64},
    {WireEvent::sent, 1060 * ms, 512},
};

const Stall in_the_hole{1085 * ms, 1475 * ms, 1};
// A wake frame left unanswered on purpose: 1.2 s of silence, with a stall inside it.
const std::vector<WireEvent> silent_wake = {
    {WireEvent::received, 100 * ms, 6}, {WireEvent::received, 1300 * ms, 6},
    {WireEvent::sent, 1310 * ms, 6},
};
const Stall in_the_silence{600 * ms, 800 * ms, 0};
// The echo went out whole and on time; the line held it back from the updater.
const Stall line_held_in_the_exchange{1070 * ms, 1400 * ms, StallMonitor::line};
const Stall line_held_briefly{1070 * ms, 1150 * ms, StallMonitor::line};
const Stall line_held_before{300 * ms, 800 * ms, StallMonitor::line};
const Stall before_the_exchange{500 * ms, 900 * ms, 0};
const Stall short_in_the_hole{1100 * ms, 1150 * ms, 1};

RunFailure exchange_failure()
{
    return {FailureKind::exchange_failure_ending, "ended with Data exchange error.", 0, 0};
}
RunFailure wrong_screen()
{
    return {FailureKind::other, "screen differs", 0, 0};
}
RunFailure slow_transfer()
{
    return {FailureKind::timing_bound, "took too long", 1000 * ms, 2000 * ms};
}

struct PolicyCase {
    const char* name;
    std::vector<RunFailure> failures;
    std::vector<WireEvent> wire;
    std::vector<Stall> stalls;
    bool run_again;
};

void PrintTo(const PolicyCase& c, std::ostream* out)
{
    *out << c.name;
}

class RerunPolicy : public testing::TestWithParam<PolicyCase> {};

TEST_P(RerunPolicy, RunsAgainOnlyWhatAStallExplains)
{
    const PolicyCase& c = GetParam();
    const RerunDecision decision = decide_rerun(c.failures, c.wire, c.stalls);
    EXPECT_EQ(decision.run_again, c.run_again) << decision.reason;
    EXPECT_FALSE(decision.reason.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RerunPolicy,
    testing::Values(
        PolicyCase{"split_echo_during_a_stall", {exchange_failure()}, split_echo, {in_the_hole}, true},
        PolicyCase{"split_echo_with_no_stall", {exchange_failure()}, split_echo, {}, false},
        PolicyCase{"split_echo_with_the_stall_elsewhere", {exchange_failure()}, split_echo, {before_the_exchange},
                   false},
        PolicyCase{"split_echo_during_a_short_stall", {exchange_failure()}, split_echo, {short_in_the_hole}, false},
        PolicyCase{"echo_held_by_the_line", {exchange_failure()}, whole_echo, {line_held_in_the_exchange}, true},
        PolicyCase{"echo_held_by_the_line_too_briefly", {exchange_failure()}, whole_echo, {line_held_briefly}, false},
        PolicyCase{"line_held_before_the_failing_exchange", {exchange_failure()}, whole_echo, {line_held_before},
                   false},
        PolicyCase{"a_meant_silence_with_a_stall_inside", {exchange_failure()}, silent_wake, {in_the_silence}, false},
        PolicyCase{"echo_in_one_piece_during_a_stall", {exchange_failure()}, whole_echo, {in_the_hole}, false},
        PolicyCase{"wrong_screen_during_a_stall", {wrong_screen()}, split_echo, {in_the_hole}, false},
        PolicyCase{"split_echo_and_a_wrong_screen", {exchange_failure(), wrong_screen()}, split_echo, {in_the_hole},
                   false},
        PolicyCase{"slow_transfer_with_a_stall_in_it", {slow_transfer()}, whole_echo, {in_the_hole}, true},
        PolicyCase{"slow_transfer_with_the_stall_outside", {slow_transfer()}, whole_echo, {before_the_exchange},
                   false},
        PolicyCase{"slow_transfer_with_a_short_stall", {slow_transfer()}, whole_echo, {short_in_the_hole}, false}),
    [](const testing::TestParamInfo<PolicyCase>& param) { return std::string(param.param.name); });

TEST(StalledWithin, CountsEachMomentOnceAndOnlyInsideTheSpan)
{
    // Both processors held from 100 to 300 ms, the line from 250 to 400 ms; the span ends at 350.
    const std::vector<Stall> stalls{{100 * ms, 300 * ms, 0}, {110 * ms, 290 * ms, 1},
                                    {250 * ms, 400 * ms, StallMonitor::line}};
    EXPECT_EQ(stalled_within(stalls, 0, 350 * ms), 250 * ms);
    EXPECT_EQ(stalled_within(stalls, 400 * ms, 500 * ms), 0);
}

TEST(StageTally, ClosingLineCountsTheCasesThatRanAgain)
{
    EXPECT_EQ(closing_line({17, 1, 0, 2}), "17 passed, 1 failed, 2 run again after a stall");
    EXPECT_EQ(closing_line({3, 0, 16, 0}), "3 passed, 0 failed, 0 run again after a stall, 16 skipped");
}

TEST(StageTally, MoreThanAQuarterRunAgainIsTooUnsteady)
{
    EXPECT_FALSE(too_unsteady({8, 0, 0, 2}));
    EXPECT_TRUE(too_unsteady({8, 0, 0, 3}));
    EXPECT_TRUE(too_unsteady({3, 1, 10, 2}));  // skipped cases do not count
    EXPECT_FALSE(too_unsteady({0, 0, 19, 0}));
}

}  // namespace
