// SPDX-License-Identifier: MIT
#include "tests/fuzz/whole_run_check.h"

#include "flow/run.h"
#include "tests/fakes/fakes.h"
#include "tests/fuzz/hostile_world.h"
#include "tests/fuzz/run_oracle.h"
#include "tests/fuzz/scenario.h"

namespace fuzz {

std::string check_whole_run(const std::uint8_t* data, std::size_t size)
{
    const Scenario scenario = decode_scenario(data, size);
    // The update file is placed before the world is built and the updater runs.
    place_update_file(scenario);
    // As a named local, the world lasts until the function returns, past run_update and the reads
    // of the fakes' records below.
    const HostileWorld world(scenario, time_bound_ms(scenario));
    const int status = run_update();
    // The judge sees the exit status together with what the fakes recorded: console text, pauses,
    // driver calls and elapsed time.
    std::string fault =
        judge_run(scenario, FinishedRun{status, fake::console_text(), fake::pauses(), fake::calls(), fake::elapsed()});
    // Only a failing run gets the scenario's description, so a passing run returns the empty
    // string.
    if (!fault.empty()) {
        fault += "\n  scenario: " + describe(scenario);
    }
    return fault;
}

}  // namespace fuzz
