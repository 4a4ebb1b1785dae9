// SPDX-License-Identifier: MIT
#pragma once

// A stage's record, kept in a directory because every case may run in a process of its own:
// one file per case with how it ended and whether it ran again, and beside it the first
// failure's evidence, kept even when a rerun passed. The stage's closing step sums the files
// up and shows the evidence (a passing test's output is not shown by the test runner).

#include <string>
#include <vector>

#include "tests/support/reruns/rerun_policy.h"

enum class CaseResult { passed, failed, skipped };

// Writes DIR/NAME.result; false when it cannot.
bool record_case(const std::string& directory, const std::string& name, CaseResult result, bool ran_again);

// Where the first failure of case NAME keeps its evidence: DIR/NAME.first-failure.
std::string evidence_directory(const std::string& directory, const std::string& name);

// Keeps a failed run's whole evidence as the first failure of case NAME: its failures, the
// rerun decision with the stalls it rested on (in messages.txt), and a copy of its scratch
// directory (screen, wire log, simulator summary, image, whatever the run left there).
void keep_first_failure(const std::string& directory, const std::string& name, const std::string& scratch,
                        const std::vector<RunFailure>& failures, const RerunDecision& decision,
                        const std::vector<Stall>& stalls);

// The tally of every DIR/*.result.
StageTally tally_stage(const std::string& directory);
