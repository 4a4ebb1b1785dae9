// SPDX-License-Identifier: MIT
#pragma once

// The end of one run of a case, for every runner: in-process tests and the programs of other
// stages alike. A run without failures passes; a failed one runs again when the rerun policy
// finds that a stall explains it and it has runs left, and counts as failed otherwise. The
// first failed run's evidence is kept, and the case's outcome goes into the stage's record.

#include <string>
#include <vector>

#include "tests/support/reruns/rerun_policy.h"

enum class RunVerdict { passed, run_again, counted };

struct FinishedRun {
    std::string record;   // the stage's record directory
    std::string name;     // the case's name in the record
    int run = 1;          // 1 for the first run, 2 for its rerun, ...
    std::string scratch;  // what the run left; the simulator's wire log, if any, is scratch/wire.log
    std::vector<RunFailure> failures;
    std::vector<Stall> stalls;  // what the stall monitor saw while the run lasted
};

// Judges the run, prints what becomes of a failed one ("run N failed and runs again: ..." or
// "run N counts: ..." and where its scratch directory is kept), and writes the record: the
// evidence of a failed first run, and the case's result once it is final. The scratch
// directory is left as it is.
RunVerdict judge_run(const FinishedRun& run);
