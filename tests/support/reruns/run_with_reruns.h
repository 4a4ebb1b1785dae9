// SPDX-License-Identifier: MIT
#pragma once

// What becomes of a failed end-to-end run, for every runner: run again when the rerun policy
// says a stall explains it (at most three runs in all), or counted, with its failures reported
// as the test's own, its scratch directory kept and the stage's record written.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/reruns/rerun_policy.h"
#include "tests/support/reruns/stage_record.h"

constexpr int runs_at_most = 3;

// True when the run is to be run again; its scratch directory is then removed.
inline bool runs_again(int run, const RerunDecision& decision, const std::string& directory)
{
    if (!decision.run_again || run >= runs_at_most) {
        return false;
    }
    std::printf("run %d failed and runs again: %s\n", run, decision.reason.c_str());
    std::filesystem::remove_all(directory);
    return true;
}

// Reports the failures held during the run as the test's own, and records the case as failed.
inline void count_failed_run(int run, const testing::TestPartResultArray& failures, const RerunDecision& decision,
                             const std::string& directory, const std::string& record, const std::string& name,
                             bool ran_again)
{
    for (int i = 0; i < failures.size(); ++i) {
        const testing::TestPartResult& failure = failures.GetTestPartResult(i);
        ADD_FAILURE_AT(failure.file_name() ? failure.file_name() : "", failure.line_number()) << failure.message();
    }
    std::printf("run %d counts: %s\nscratch directory kept: %s\n", run, decision.reason.c_str(), directory.c_str());
    record_case(record, name, CaseResult::failed, ran_again);
}
