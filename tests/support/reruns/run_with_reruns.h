// SPDX-License-Identifier: MIT
#pragma once

// A GoogleTest case run under the rerun rule: its body runs in a scratch directory of its
// own while the stall monitor watches, with the failures it reports held back. A run the
// rule forgives runs again (see run_judgement.h); a counted one's failures are then reported
// as the test's own, and its scratch directory is kept. The case is recorded in the stage's
// record either way.

#include <cstdint>
#include <functional>
#include <string>

#include "tests/support/reruns/stall_monitor.h"

// What a run tells the rule besides its failures: the span on CLOCK_MONOTONIC that its time
// bounds judged, for failures marked with time_bound_mark.
struct TimedSpan {
    std::int64_t from_ns = 0;
    std::int64_t to_ns = 0;
};

// The body of one run: its scratch directory (a simulator started there leaves its wire log
// in it), the stall monitor for its own time limits, and the span it timed.
using RunBody = std::function<void(const std::string& scratch, const StallMonitor& stalls, TimedSpan& timed)>;

// Runs body as case name of the stage whose record is the directory record.
void run_with_reruns(const std::string& record, const std::string& name, const RunBody& body);
