// SPDX-License-Identifier: MIT
#pragma once

// Judges a finished run from the outside. It walks the run's driver calls in order and,
// from the device's answers alone, works out what the updater had to do next: which call
// with which bytes, which texts, which pauses, which ending and exit status. It shares no
// code with the updater.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tests/fakes/fakes.h"
#include "tests/fuzz/scenario.h"

namespace fuzz {

struct FinishedRun {
    int exit_status;
    const std::string& console;
    const std::vector<std::uint32_t>& pauses;
    std::span<const fake::DriverCall> calls;
    std::uint64_t elapsed_ms;
};

// The longest a run of this scenario may take in simulated time: every wait for the device
// ends within its span plus one driver call, and the rest is pauses and the operator's keys.
std::uint64_t time_bound_ms(const Scenario& scenario);

// Empty when the run did exactly what it had to; otherwise the first difference found.
std::string judge_run(const Scenario& scenario, const FinishedRun& run);

}  // namespace fuzz
