// SPDX-License-Identifier: MIT
#include "tests/support/reruns/rerun_policy.h"

#include <algorithm>
#include <utility>

namespace {

// The updater's limit for a reply, and the hold of the line that ends one of its 300 ms reads
// (an echo normally completes 89 ms into it).
constexpr std::int64_t reply_limit_ns = 1'000'000'000;
constexpr std::int64_t line_hold_ns = 200'000'000;

std::string ms_text(std::int64_t ns)
{
    return std::to_string(ns / 1'000'000) + " ms";
}

bool overlap(std::int64_t from_a, std::int64_t to_a, std::int64_t from_b, std::int64_t to_b)
{
    return from_a < to_b && from_b < to_a;
}

std::string describe(const Stall& stall)
{
    std::string text = "a stall of " + std::to_string(stall.ms()) + " ms";
    if (stall.processor == StallMonitor::line) {
        text += " of the pseudo-terminal line";
    } else if (stall.processor != StallMonitor::any_processor) {
        text += " on processor " + std::to_string(stall.processor);
    }
    return text;
}

// The failing exchange is the traffic after the last block exchange that ended: the wake,
// the versions and the erase when no block ended, else the block in progress. In it, the
// first gap of the device's traffic long enough to end a read that stalls explain: with the
// time they held the machine taken out, what is left of it is short. A gap the device meant
// (a silent wake, the erase's pause) is not explained by a stall somewhere inside it. Empty
// when there is no such gap.
std::string stall_in_failing_exchange(const std::vector<WireEvent>& wire, const std::vector<Stall>& stalls)
{
    std::size_t first = 0;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        if (wire[i].kind == WireEvent::exchange) {
            first = i;
        }
    }
    for (std::size_t i = first + 1; i < wire.size(); ++i) {
        const std::int64_t from = wire[i - 1].at_ns;
        const std::int64_t to = wire[i].at_ns;
        if (to - from < harmful_stall_ns) {
            continue;
        }
        const std::int64_t held = stalled_within(stalls, from, to);
        if (held < harmful_stall_ns || to - from - held >= harmful_stall_ns) {
            continue;
        }
        Stall longest{from, from, StallMonitor::any_processor};
        for (const Stall& stall : stalls) {
            if (overlap(from, to, stall.from_ns, stall.to_ns) && stall.ms() > longest.ms()) {
                longest = stall;
            }
        }
        return "the failing exchange's traffic stopped for " + ms_text(to - from) + ", " + ms_text(held) +
               " of it stalled, the longest " + describe(longest);
    }
    // The simulator may have answered on time while the line held its answer back from the
    // updater: a stall of the line itself, long enough to end a read, within the exchange
    // (which the updater gives up at most its reply limit after the device's last word).
    if (!wire.empty()) {
        const std::int64_t from = wire[first].at_ns;
        const std::int64_t to = wire.back().at_ns + reply_limit_ns;
        for (const Stall& stall : stalls) {
            if (stall.processor == StallMonitor::line && stall.to_ns - stall.from_ns >= line_hold_ns &&
                overlap(from, to, stall.from_ns, stall.to_ns)) {
                return "the failing exchange overlapped " + describe(stall);
            }
        }
    }
    return {};
}

// The stalls within a timed span, in all; empty when they come to less than a harmful stall.
std::string stall_in_span(const RunFailure& failure, const std::vector<Stall>& stalls)
{
    const std::int64_t held_ns = stalled_within(stalls, failure.from_ns, failure.to_ns);
    if (held_ns < harmful_stall_ns) {
        return {};
    }
    return "the machine stood still for " + ms_text(held_ns) + " within the timed span";
}

}  // namespace

FailureKind kind_of(std::string_view message)
{
    if (message.find(exchange_failure_mark) != std::string_view::npos) {
        return FailureKind::exchange_failure_ending;
    }
    if (message.find(time_bound_mark) != std::string_view::npos) {
        return FailureKind::timing_bound;
    }
    return FailureKind::other;
}

RerunDecision decide_rerun(const std::vector<RunFailure>& failures, const std::vector<WireEvent>& wire,
                           const std::vector<Stall>& stalls)
{
    if (failures.empty()) {
        return {false, "no failure"};
    }
    std::string because;
    for (const RunFailure& failure : failures) {
        std::string found;
        switch (failure.kind) {
        case FailureKind::other:
            return {false, "a failure no stall causes: " + failure.message};
        case FailureKind::exchange_failure_ending:
            found = stall_in_failing_exchange(wire, stalls);
            if (found.empty()) {
                return {false, "the exchange failed with no stall in its traffic: " + failure.message};
            }
            break;
        case FailureKind::timing_bound:
            found = stall_in_span(failure, stalls);
            if (found.empty()) {
                return {false, "a time out of bounds with no stall to explain it: " + failure.message};
            }
            break;
        }
        if (because.empty()) {
            because = found;
        }
    }
    return {true, because};
}

std::string closing_line(const StageTally& tally)
{
    std::string line = std::to_string(tally.passed) + " passed, " + std::to_string(tally.failed) + " failed, " +
                       std::to_string(tally.ran_again) + " run again after a stall";
    if (tally.skipped > 0) {
        line += ", " + std::to_string(tally.skipped) + " skipped";
    }
    return line;
}

bool too_unsteady(const StageTally& tally)
{
    return tally.ran_again * 4 > tally.passed + tally.failed;
}

bool within_bound(const std::vector<Stall>& stalls, std::int64_t from, std::int64_t to, std::int64_t bound)
{
    return to - from <= bound + stalled_within(stalls, from, to);
}

std::int64_t stalled_within(const std::vector<Stall>& stalls, std::int64_t from, std::int64_t to)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> parts;
    for (const Stall& stall : stalls) {
        if (overlap(from, to, stall.from_ns, stall.to_ns)) {
            parts.emplace_back(std::max(from, stall.from_ns), std::min(to, stall.to_ns));
        }
    }
    std::sort(parts.begin(), parts.end());
    std::int64_t total = 0;
    std::int64_t reached = from;
    for (const auto& [start, end] : parts) {
        total += std::max<std::int64_t>(0, end - std::max(start, reached));
        reached = std::max(reached, end);
    }
    return total;
}
