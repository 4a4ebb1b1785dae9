// SPDX-License-Identifier: MIT
#pragma once

// Whether a failed run of a test against the clock may be run again. A stall of the machine (a virtual
// machine's host holding its processors) can do two things to a run and nothing else:
//   - hold the simulated device in the middle of an exchange, so that a reply reaches the
//     updater in pieces with a gap long enough to end its read: the run ends with the
//     exchange-failure ending;
//   - stretch a span that a test times.
// So a run is run again only when every failure is one of those, and the simulator's wire
// log and the stall monitor show the stall where it would have done it: a gap in the failing
// exchange's traffic that stalls explain, or a stall of the line itself (the simulator
// answered, the updater did not get it) long enough to end a read within the failing
// exchange, or a stall within the timed span. Any other failure
// (a wrong screen, the terminal not restored, keys left wrongly, a wrong image) counts at once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/reruns/stall_monitor.h"
#include "tools/sim/wire_log.h"

enum class FailureKind {
    other,
    exchange_failure_ending,  // the run ended with "Data exchange error." where it should not
    timing_bound,             // a measured span was out of its bounds
};

// A test marks the failures that a stall can cause with one of these in their message;
// every other failure is of the kind other.
inline constexpr std::string_view exchange_failure_mark = "[exchange failure] ";
inline constexpr std::string_view time_bound_mark = "[time bound] ";
FailureKind kind_of(std::string_view message);

struct RunFailure {
    FailureKind kind;
    std::string message;
    std::int64_t from_ns = 0;  // timing_bound: the span that was timed (CLOCK_MONOTONIC)
    std::int64_t to_ns = 0;
    std::string where = {};  // where the test found it (file:line), when it says
};

struct RerunDecision {
    bool run_again;
    std::string reason;  // what the decision rests on, for the evidence either way
};

// A case runs three times at the most: a rerun that fails again for a stall runs once more.
constexpr int runs_at_most = 3;

// A gap in the device's traffic, or a stall, of at least this long can end a 300 ms read
// (an echo takes 44 ms on the wire; a hold of about 210 ms in it is needed to end the read,
// a shorter one with ordinary scheduling beside it). Shorter ones cannot, on their own.
constexpr std::int64_t harmful_stall_ns = 100'000'000;

// Whether the span [from, to) kept its bound once the stalls within it are allowed for: a
// time limit over that span gets the time that stalls held it as its allowance.
bool within_bound(const std::vector<Stall>& stalls, std::int64_t from, std::int64_t to, std::int64_t bound);

// How much of the span [from, to) stalls held, each moment counted once (the stalls of several
// processors and the line overlap): the allowance a time bound over that span gets.
std::int64_t stalled_within(const std::vector<Stall>& stalls, std::int64_t from, std::int64_t to);

RerunDecision decide_rerun(const std::vector<RunFailure>& failures, const std::vector<WireEvent>& wire,
                           const std::vector<Stall>& stalls);

// The stage's tally over its cases.
struct StageTally {
    int passed = 0;
    int failed = 0;
    int skipped = 0;
    int ran_again = 0;  // cases run again after a stall, whatever their final result
};

// "N passed, M failed, K run again after a stall" (and the skipped, when there are any).
std::string closing_line(const StageTally& tally);
// More than a quarter of the cases that ran had to run again: the machine was too unsteady
// for the stage to judge the program, and the stage fails.
bool too_unsteady(const StageTally& tally);
