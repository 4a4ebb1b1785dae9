// SPDX-License-Identifier: MIT
#include "tests/support/reruns/run_with_reruns.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <vector>

#include "tests/support/reruns/run_judgement.h"

void run_with_reruns(const std::string& record, const std::string& name, const RunBody& body)
{
    // No bound here; the loop ends only when judge_run stops answering run_again.
    for (int run = 1;; ++run) {
        std::string scratch = "/tmp/veltrik-e2e-" + name + "-XXXXXX";
        // ASSERT_NE returns from this function, which returns nothing, when no directory could be
        // made.
        ASSERT_NE(mkdtemp(scratch.data()), nullptr) << "no scratch directory";
        testing::TestPartResultArray held;
        TimedSpan timed;
        FinishedRun finished{record, name, run, scratch, {}, {}};
        {
            // The block ends the monitor, whose destructor joins its threads, and restores the
            // real failure reporter before the run is judged.
            const StallMonitor stalls;
            const testing::ScopedFakeTestPartResultReporter holding(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &held);
            body(scratch, stalls, timed);
            // The stalls are copied while the monitor still exists.
            finished.stalls = stalls.stalls();
        }
        for (int i = 0; i < held.size(); ++i) {
            const testing::TestPartResult& failure = held.GetTestPartResult(i);
            const std::string file = failure.file_name() != nullptr ? failure.file_name() : "";
            // Every held failure gets the same timed span, and its place as "file:line"; a missing
            // file name becomes "".
            finished.failures.push_back(RunFailure{kind_of(failure.message()), failure.message(), timed.from_ns,
                                                   timed.to_ns, file + ":" + std::to_string(failure.line_number())});
        }
        const RunVerdict verdict = judge_run(finished);
        if (verdict == RunVerdict::run_again) {
            // A forgiven run's scratch goes; if that run was the first, its copy is already kept
            // as evidence.
            std::filesystem::remove_all(scratch);
            continue;
        }
        if (verdict == RunVerdict::passed) {
            std::filesystem::remove_all(scratch);
            return;
        }
        // The held failures are reported again through the real reporter, at their own file and
        // line, so the test fails as if they had never been held.
        for (int i = 0; i < held.size(); ++i) {
            const testing::TestPartResult& failure = held.GetTestPartResult(i);
            ADD_FAILURE_AT(failure.file_name() != nullptr ? failure.file_name() : "", failure.line_number())
                << failure.message();
        }
        return;
    }
}
