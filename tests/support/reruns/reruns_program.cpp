// SPDX-License-Identifier: MIT
// The rerun engine for a stage's runner, as a program:
//   veltrik_reruns clear RECORD
//       empties the stage's record before its cases run
//   veltrik_reruns close RECORD [--stage NAME] [--no-reruns]
//       shows every first failure's evidence and the closing line ("NAME: N passed, M failed,
//       K run again after a stall"; NAME "end-to-end stage" unless given), and fails when a
//       case failed, when none was recorded, when more than a quarter of the cases ran again,
//       or (--no-reruns) when any did. What it prints is also written to RECORD/stage.txt.
//   veltrik_reruns watch-stalls LOG
//       watches for stalls of this machine until its standard input ends, then writes them
//       to LOG (see stall_monitor.h): for a runner that is not a C++ program
//   veltrik_reruns judge RECORD CASE RUN SCRATCH [FAILURE...]
//       judges run RUN (1, 2, ...) of case CASE, which left SCRATCH (its wire.log, and the
//       stalls.txt of a watch-stalls that ran beside it), as run_judgement.h says. FAILURE:
//         --problem TEXT                 a failure that no stall causes
//         --exchange-failure TEXT        an exchange-failure ending the case did not mean
//         --time-bound FROM TO BOUND TEXT
//                                        a span on CLOCK_MONOTONIC (ns) and its bound (ns):
//                                        a failure when the span outlasted its bound by more
//                                        than the stalls within it
//       prints the failures and what becomes of the run; exit status 0: passed, 1: counted
//       as failed, 3: to run again.

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/reruns/run_judgement.h"
#include "tests/support/reruns/stage_record.h"
#include "tests/support/reruns/stall_monitor.h"

namespace {

constexpr int usage_status = 2;
constexpr int run_again_status = 3;

int usage()
{
    std::fprintf(stderr,
                 "usage: veltrik_reruns clear RECORD\n"
                 "       veltrik_reruns close RECORD [--stage NAME] [--no-reruns]\n"
                 "       veltrik_reruns watch-stalls LOG\n"
                 "       veltrik_reruns judge RECORD CASE RUN SCRATCH [--problem TEXT | --exchange-failure TEXT |\n"
                 "                            --time-bound FROM_NS TO_NS BOUND_NS TEXT]...\n");
    return usage_status;
}

std::string file_text(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool parse_number(const std::string& text, std::int64_t& value)
{
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && stop == end;
}

int clear(const std::string& record)
{
    std::error_code error;
    std::filesystem::remove_all(record, error);
    std::filesystem::create_directories(record, error);
    return error ? 1 : 0;
}

int close_stage(const std::string& record, const std::string& stage, bool no_reruns)
{
    std::ostringstream report;
    std::vector<std::filesystem::path> evidence;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(record, error)) {
        if (entry.path().extension() == ".first-failure") {
            evidence.push_back(entry.path());
        }
    }
    std::sort(evidence.begin(), evidence.end());
    for (const std::filesystem::path& kept : evidence) {
        report << "--- first failure of " << kept.stem().string() << " (evidence kept in " << kept.string() << ")\n"
               << file_text(kept / "messages.txt");
    }
    const StageTally tally = tally_stage(record);
    report << stage << ": " << closing_line(tally) << "\n";
    bool passed = tally.failed == 0 && tally.passed + tally.failed + tally.skipped > 0;
    if (tally.passed + tally.failed + tally.skipped == 0) {
        report << stage << " FAILED: no case recorded how it ended\n";
    }
    if (too_unsteady(tally)) {
        report << stage
               << " FAILED: more than a quarter of the cases ran again after a stall; the machine was too "
                  "unsteady to judge the program\n";
        passed = false;
    }
    if (no_reruns && tally.ran_again > 0) {
        report << stage << " FAILED: a case ran again, where none may\n";
        passed = false;
    }
    std::fputs(report.str().c_str(), stdout);
    std::ofstream(record + "/stage.txt") << report.str();
    return passed ? 0 : 1;
}

int watch_stalls(const std::string& log)
{
    std::vector<Stall> stalls;
    {
        const StallMonitor monitor;
        char ignored[256];
        while (read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
        }
        stalls = monitor.stalls();
    }
    return write_stall_log(log, stalls) ? 0 : 1;
}

int judge(const std::vector<std::string>& args)
{
    std::int64_t run = 0;
    if (args.size() < 4 || !parse_number(args[2], run) || run < 1) {
        return usage();
    }
    FinishedRun finished{args[0], args[1], static_cast<int>(run), args[3], {}, {}};
    finished.stalls = read_stall_log(finished.scratch + "/stalls.txt");
    for (std::size_t i = 4; i < args.size(); ++i) {
        const std::size_t left = args.size() - i - 1;
        if ((args[i] == "--problem" || args[i] == "--exchange-failure") && left >= 1) {
            const bool exchange = args[i] == "--exchange-failure";
            finished.failures.push_back(
                RunFailure{exchange ? FailureKind::exchange_failure_ending : FailureKind::other,
                           (exchange ? std::string(exchange_failure_mark) : std::string()) + args[i + 1]});
            i += 1;
        } else if (args[i] == "--time-bound" && left >= 4) {
            std::int64_t from = 0;
            std::int64_t to = 0;
            std::int64_t bound = 0;
            if (!parse_number(args[i + 1], from) || !parse_number(args[i + 2], to) ||
                !parse_number(args[i + 3], bound)) {
                return usage();
            }
            if (!within_bound(finished.stalls, from, to, bound)) {
                finished.failures.push_back(RunFailure{
                    FailureKind::timing_bound,
                    std::string(time_bound_mark) + args[i + 4] + " (bound " + std::to_string(bound / 1'000'000) +
                        " ms, with " + std::to_string(stalled_within(finished.stalls, from, to) / 1'000'000) +
                        " ms of stalls allowed for)",
                    from, to});
            }
            i += 4;
        } else {
            return usage();
        }
    }
    for (const RunFailure& failure : finished.failures) {
        std::printf("    %s\n", failure.message.c_str());
    }
    switch (judge_run(finished)) {
    case RunVerdict::passed:
        return 0;
    case RunVerdict::run_again:
        return run_again_status;
    case RunVerdict::counted:
        break;
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "clear") {
        return clear(args[1]);
    }
    if (args.size() >= 2 && args[0] == "close") {
        std::string stage = "end-to-end stage";
        bool no_reruns = false;
        for (std::size_t i = 2; i < args.size(); ++i) {
            if (args[i] == "--no-reruns") {
                no_reruns = true;
            } else if (args[i] == "--stage" && i + 1 < args.size()) {
                stage = args[++i];
            } else {
                return usage();
            }
        }
        return close_stage(args[1], stage, no_reruns);
    }
    if (args.size() == 2 && args[0] == "watch-stalls") {
        return watch_stalls(args[1]);
    }
    if (!args.empty() && args[0] == "judge") {
        return judge({args.begin() + 1, args.end()});
    }
    return usage();
}
