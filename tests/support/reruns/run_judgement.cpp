// SPDX-License-Identifier: MIT
#include "tests/support/reruns/run_judgement.h"

#include <cstdio>

#include "tests/support/reruns/stage_record.h"
#include "tools/sim/wire_log.h"

RunVerdict judge_run(const FinishedRun& run)
{
    // Every run after the first is a rerun, and its result line gets "ran-again".
    const bool ran_again = run.run > 1;
    if (run.failures.empty()) {
        record_case(run.record, run.name, CaseResult::passed, ran_again);
        return RunVerdict::passed;
    }
    const RerunDecision decision = decide_rerun(run.failures, read_wire_log(run.scratch + "/wire.log"), run.stalls);
    // Only the first run's failure is kept as evidence, so a failed rerun never replaces it.
    if (run.run == 1) {
        keep_first_failure(run.record, run.name, run.scratch, run.failures, decision, run.stalls);
    }
    // On run runs_at_most, even a failure the policy forgives counts.
    if (decision.run_again && run.run < runs_at_most) {
        std::printf("run %d failed and runs again: %s\n", run.run, decision.reason.c_str());
        // stdout may be a file, which is fully buffered, so the line is flushed before the caller
        // goes on.
        std::fflush(stdout);
        return RunVerdict::run_again;
    }
    std::printf("run %d counts: %s\nscratch directory kept: %s\n", run.run, decision.reason.c_str(),
                run.scratch.c_str());
    std::fflush(stdout);
    record_case(run.record, run.name, CaseResult::failed, ran_again);
    return RunVerdict::counted;
}
