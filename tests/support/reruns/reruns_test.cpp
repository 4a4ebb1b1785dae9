// SPDX-License-Identifier: MIT
// Which failed runs may run again: only those whose every failure a stall can cause, with
// the stall where it would have caused it; three runs at the most; the first failure's
// evidence kept. For the GoogleTest runner and for the program that other runners ask.

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/reruns/rerun_policy.h"
#include "tests/support/reruns/run_with_reruns.h"
#include "tests/support/reruns/stage_record.h"
#include "tests/support/reruns/stall_monitor.h"
#include "tools/sim/wire_log.h"

#ifndef VELTRIK_RERUNS_PATH
#error "VELTRIK_RERUNS_PATH must name the veltrik_reruns program"
#endif

namespace {

// Nanoseconds in a millisecond, so that 1000 * ms is one second on the same nanosecond scale as
// the wire log's CLOCK_MONOTONIC times that the stalls are compared with.
constexpr std::int64_t ms = 1'000'000;

// A transfer on the wire: block 1 ends at 1,000 ms; block 2 arrives in pieces from 1,010 ms
// and its echo goes out from 1,060 ms, with a 400 ms hole from 1,080 ms on.
const std::vector<WireEvent> split_echo = {
    {WireEvent::received, 900 * ms, 64},  {WireEvent::exchange, 1000 * ms, 0}, {WireEvent::received, 1010 * ms, 64},
    {WireEvent::received, 1050 * ms, 64}, {WireEvent::sent, 1060 * ms, 200},   {WireEvent::sent, 1080 * ms, 100},
    {WireEvent::sent, 1480 * ms, 212},
};
// The same exchange with its echo in one piece.
const std::vector<WireEvent> whole_echo = {
    {WireEvent::received, 900 * ms, 64},  {WireEvent::exchange, 1000 * ms, 0}, {WireEvent::received, 1010 * ms, 64},
    {WireEvent::received, 1050 * ms, 64}, {WireEvent::sent, 1060 * ms, 512},
};

// Processor 1 held from 1,085 to 1,475 ms, which is 390 ms inside the 400 ms hole between the echo
// pieces sent at 1,080 and 1,480 ms. The third value of a Stall is where it was seen: a processor
// number, or StallMonitor::line or any_processor.
const Stall in_the_hole{1085 * ms, 1475 * ms, 1};
// A wake frame left unanswered on purpose: 1.2 s of silence, with a stall inside it.
const std::vector<WireEvent> silent_wake = {
    {WireEvent::received, 100 * ms, 6},
    {WireEvent::received, 1300 * ms, 6},
    {WireEvent::sent, 1310 * ms, 6},
};
// Processor 0 held from 600 to 800 ms, well inside silent_wake's gap from 100 to 1,300 ms. The
// case using it expects no rerun even though the stall lies in the silence.
const Stall in_the_silence{600 * ms, 800 * ms, 0};
// The echo went out whole and on time; the line held it back from the updater.
const Stall line_held_in_the_exchange{1070 * ms, 1400 * ms, StallMonitor::line};
// The line held for only 80 ms (1,070 to 1,150 ms), in the same place as line_held_in_the_exchange
// but much shorter than its 330 ms; the case using it expects no rerun.
const Stall line_held_briefly{1070 * ms, 1150 * ms, StallMonitor::line};
// The line held from 300 to 800 ms, ending before block 1 ends at 1,000 ms, so the hold comes
// before the failing exchange.
const Stall line_held_before{300 * ms, 800 * ms, StallMonitor::line};
// Processor 0 held from 500 to 900 ms: before the exchange at 1,000 ms, and outside
// slow_transfer's span from 1,000 to 2,000 ms.
const Stall before_the_exchange{500 * ms, 900 * ms, 0};
// A stall of only 50 ms inside the hole. The cases using it expect it to be too short to explain
// either the split echo or the slow transfer.
const Stall short_in_the_hole{1100 * ms, 1150 * ms, 1};

// A failure that ends in an exchange error, given the zero span; only failures of the timing_bound
// kind carry a span in these cases.
RunFailure exchange_failure()
{
    // The values fill the kind, the message and the two span times, in that order; the last field,
    // the failure's place, keeps its default.
    return {FailureKind::exchange_failure_ending, "ended with Data exchange error.", 0, 0};
}
// A failure of the kind other; the policy cases expect it never to be run again, with or without a
// stall.
RunFailure wrong_screen()
{
    return {FailureKind::other, "screen differs", 0, 0};
}
RunFailure slow_transfer()
{
    // The span from 1,000 to 2,000 ms is the same span that the Judge cases pass as span_from and
    // span_to.
    return {FailureKind::timing_bound, "took too long", 1000 * ms, 2000 * ms};
}

// One row of the policy table: the three inputs given to decide_rerun, and the run_again value
// expected back.
struct PolicyCase {
    const char* name;
    std::vector<RunFailure> failures;
    std::vector<WireEvent> wire;
    std::vector<Stall> stalls;
    bool run_again;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it when it prints a
// parameter, so a failing row is shown by its name instead of as raw bytes.
void PrintTo(const PolicyCase& c, std::ostream* out)
{
    *out << c.name;
}

class RerunPolicy : public testing::TestWithParam<PolicyCase> {};

// Every row checks both the yes-or-no answer and that the policy gives a reason.
TEST_P(RerunPolicy, RunsAgainOnlyWhatAStallExplains)
{
    const PolicyCase& c = GetParam();
    const RerunDecision decision = decide_rerun(c.failures, c.wire, c.stalls);
    // The reason is streamed into the failure message, so a wrong answer shows the policy's own
    // explanation.
    EXPECT_EQ(decision.run_again, c.run_again) << decision.reason;
    // A reason is needed both ways, because judge_run prints it and keep_first_failure writes it
    // into messages.txt.
    EXPECT_FALSE(decision.reason.empty());
}

// The lambda at the end turns each row's name into the test's name. GoogleTest requires these
// names to be unique and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RerunPolicy,
                         testing::Values(PolicyCase{.name = "split_echo_during_a_stall",
                                                    .failures = {exchange_failure()},
                                                    .wire = split_echo,
                                                    .stalls = {in_the_hole},
                                                    .run_again = true},
                                         PolicyCase{.name = "split_echo_with_no_stall",
                                                    .failures = {exchange_failure()},
                                                    .wire = split_echo,
                                                    .stalls = {},
                                                    .run_again = false},
                                         PolicyCase{.name = "split_echo_with_the_stall_elsewhere",
                                                    .failures = {exchange_failure()},
                                                    .wire = split_echo,
                                                    .stalls = {before_the_exchange},
                                                    .run_again = false},
                                         PolicyCase{.name = "split_echo_during_a_short_stall",
                                                    .failures = {exchange_failure()},
                                                    .wire = split_echo,
                                                    .stalls = {short_in_the_hole},
                                                    .run_again = false},
                                         PolicyCase{.name = "echo_held_by_the_line",
                                                    .failures = {exchange_failure()},
                                                    .wire = whole_echo,
                                                    .stalls = {line_held_in_the_exchange},
                                                    .run_again = true},
                                         PolicyCase{.name = "echo_held_by_the_line_too_briefly",
                                                    .failures = {exchange_failure()},
                                                    .wire = whole_echo,
                                                    .stalls = {line_held_briefly},
                                                    .run_again = false},
                                         PolicyCase{.name = "line_held_before_the_failing_exchange",
                                                    .failures = {exchange_failure()},
                                                    .wire = whole_echo,
                                                    .stalls = {line_held_before},
                                                    .run_again = false},
                                         PolicyCase{.name = "a_meant_silence_with_a_stall_inside",
                                                    .failures = {exchange_failure()},
                                                    .wire = silent_wake,
                                                    .stalls = {in_the_silence},
                                                    .run_again = false},
                                         PolicyCase{.name = "echo_in_one_piece_during_a_stall",
                                                    .failures = {exchange_failure()},
                                                    .wire = whole_echo,
                                                    .stalls = {in_the_hole},
                                                    .run_again = false},
                                         PolicyCase{.name = "wrong_screen_during_a_stall",
                                                    .failures = {wrong_screen()},
                                                    .wire = split_echo,
                                                    .stalls = {in_the_hole},
                                                    .run_again = false},
                                         PolicyCase{.name = "split_echo_and_a_wrong_screen",
                                                    .failures = {exchange_failure(), wrong_screen()},
                                                    .wire = split_echo,
                                                    .stalls = {in_the_hole},
                                                    .run_again = false},
                                         PolicyCase{.name = "slow_transfer_with_a_stall_in_it",
                                                    .failures = {slow_transfer()},
                                                    .wire = whole_echo,
                                                    .stalls = {in_the_hole},
                                                    .run_again = true},
                                         PolicyCase{.name = "slow_transfer_with_the_stall_outside",
                                                    .failures = {slow_transfer()},
                                                    .wire = whole_echo,
                                                    .stalls = {before_the_exchange},
                                                    .run_again = false},
                                         PolicyCase{.name = "slow_transfer_with_a_short_stall",
                                                    .failures = {slow_transfer()},
                                                    .wire = whole_echo,
                                                    .stalls = {short_in_the_hole},
                                                    .run_again = false}),
                         [](const testing::TestParamInfo<PolicyCase>& param) { return std::string(param.param.name); });

// Overlapping stalls count once whether they are on a processor or on the line, and only the part
// of each that falls inside the span counts.
TEST(StalledWithin, CountsEachMomentOnceAndOnlyInsideTheSpan)
{
    // Both processors held from 100 to 300 ms, the line from 250 to 400 ms; the span ends at 350.
    const std::vector<Stall> stalls{
        {100 * ms, 300 * ms, 0}, {110 * ms, 290 * ms, 1}, {250 * ms, 400 * ms, StallMonitor::line}};
    // Together the three stalls cover 100 to 400 ms; cut off at 350 ms, that is 250 ms. Summing
    // the clipped stalls one by one would give 200 + 180 + 100 = 480 ms instead.
    EXPECT_EQ(stalled_within(stalls, 0, 350 * ms), 250 * ms);
    // The span begins exactly where the last stall ends, so they share no time and the result is
    // zero.
    EXPECT_EQ(stalled_within(stalls, 400 * ms, 500 * ms), 0);
}

TEST(StageTally, ClosingLineCountsTheCasesThatRanAgain)
{
    // The braces fill passed, failed, skipped and ran_again in that order. As these two
    // expectations show, the skipped part appears only when it is nonzero, while the run-again
    // part always appears.
    EXPECT_EQ(closing_line({17, 1, 0, 2}), "17 passed, 1 failed, 2 run again after a stall");
    EXPECT_EQ(closing_line({3, 0, 16, 0}), "3 passed, 0 failed, 0 run again after a stall, 16 skipped");
}

TEST(StageTally, MoreThanAQuarterRunAgainIsTooUnsteady)
{
    // 2 reruns out of 8 cases that ran is exactly a quarter, which is not more than a quarter.
    EXPECT_FALSE(too_unsteady({8, 0, 0, 2}));
    // 3 out of 8 is more than a quarter.
    EXPECT_TRUE(too_unsteady({8, 0, 0, 3}));
    // Only 3 + 1 = 4 cases ran, and 2 of those 4 is a half. Counted over all 16 cases it would be
    // only an eighth.
    EXPECT_TRUE(too_unsteady({3, 1, 10, 2}));  // skipped cases do not count
    // A stage where every case was skipped has nothing to measure and is not unsteady.
    EXPECT_FALSE(too_unsteady({0, 0, 19, 0}));
}

// Reads a whole file into a string. A missing file gives "", because the failed stream yields
// nothing to copy, and the Judge cases that expect no result file depend on that.
std::string file_text(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A directory of the test's own, removed with it.
class Scratch {
public:
    // mkdtemp replaces the XXXXXX in place in name's buffer and creates the directory. path_ takes
    // the filled-in name only when that succeeds.
    Scratch()
    {
        path_ = std::filesystem::temp_directory_path() / "veltrik-reruns-test-XXXXXX";
        std::string name = path_.string();
        if (mkdtemp(name.data()) != nullptr) {
            path_ = name;
        }
    }
    // Removes the directory with everything the test wrote into it.
    ~Scratch() { std::filesystem::remove_all(path_); }
    // Copying is deleted so that two objects can never both remove the same directory.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    // Gives a path inside the directory as a string, for example scratch / "stalls.txt".
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Checks that a write followed by a read keeps numbered processors and also the two special
// places, which where_text writes as words.
TEST(StallLog, KeepsEachStallWithWhereItWasSeen)
{
    const Scratch scratch;
    const std::vector<Stall> stalls{{100 * ms, 300 * ms, 0},
                                    {110 * ms, 290 * ms, 1},
                                    {250 * ms, 400 * ms, StallMonitor::line},
                                    {500 * ms, 600 * ms, StallMonitor::any_processor}};
    ASSERT_TRUE(write_stall_log(scratch / "stalls.txt", stalls));
    const std::vector<Stall> read = read_stall_log(scratch / "stalls.txt");
    ASSERT_EQ(read.size(), stalls.size());
    for (std::size_t i = 0; i < stalls.size(); ++i) {
        EXPECT_EQ(read[i].from_ns, stalls[i].from_ns);
        EXPECT_EQ(read[i].to_ns, stalls[i].to_ns);
        EXPECT_EQ(read[i].processor, stalls[i].processor);
    }
    // A log that was never written reads as no stalls at all.
    EXPECT_TRUE(read_stall_log(scratch / "none.txt").empty());
}

// The program that a runner in another language asks, on a run that left the split echo's
// wire log and a stall log in its scratch directory: its exit status, and what it recorded.
struct JudgeCase {
    const char* name;
    // Which run of the case this is. At 3, the last run, a failure that a stall explains is
    // expected to count instead of running again.
    int run;
    std::vector<std::string> failures;  // the judge's options
    std::vector<Stall> stalls;
    // The unknown-option row expects 2, with nothing recorded and no evidence kept.
    int exit_status;       // 0 passed, 1 counted, 3 runs again
    const char* recorded;  // the case's result file once final; "" while it runs again
    bool evidence;         // the first failure's evidence kept
};

void PrintTo(const JudgeCase& c, std::ostream* out)
{
    *out << c.name;
}

// Runs the program under test with args and waits for it. Its stdout goes into the file output and
// its stdin comes from /dev/null. Returns its exit status, or -1 when fork or waitpid fails or the
// child did not exit normally, for example when a signal killed it.
int run_program(const std::vector<std::string>& args, const std::string& output)
{
    // words owns the strings, so the char pointers taken from them below stay valid until execv.
    // words must not change after that point.
    std::vector<std::string> words{VELTRIK_RERUNS_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    // execv needs the argument array to end with a null pointer.
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int nothing = open("/dev/null", O_RDONLY);
        if (out < 0 || nothing < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(nothing, STDIN_FILENO) < 0) {
            // 126 for a failed redirect and 127 for a failed exec lie outside the program's own
            // statuses, so either one shows up as a mismatch that can be told apart.
            _exit(126);
        }
        execv(argv[0], argv.data());
        // _exit leaves the forked copy of this process without running the parent's atexit
        // handlers or flushing its duplicated stdio buffers.
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// The span from 1,000 to 2,000 ms in decimal nanoseconds, as the --time-bound option takes it.
// That span is 1,000 ms long, and 390 ms of it lie inside in_the_hole. With 700 ms given, the rows
// expect a pass; with 500 ms, a rerun; with 500 ms and no stall, a counted failure.
const std::string span_from = std::to_string(1000 * ms);
const std::string span_to = std::to_string(2000 * ms);

class Judge : public testing::TestWithParam<JudgeCase> {};

// Sets up what a finished run leaves behind (the split echo's wire log and the row's stall log),
// then asks "judge RECORD case RUN RUNDIR" followed by the row's options.
TEST_P(Judge, AnswersForTheEngine)
{
    const JudgeCase& c = GetParam();
    const Scratch scratch;
    const std::string record = scratch / "record";
    const std::string run = scratch / "run";
    // run_program's output file and the record directory live beside run and not inside it, so the
    // copied scratch holds only what the run left.
    std::filesystem::create_directories(run);
    ASSERT_TRUE(write_wire_log(run + "/wire.log", split_echo));
    ASSERT_TRUE(write_stall_log(run + "/stalls.txt", c.stalls));
    std::vector<std::string> args{"judge", record, "case", std::to_string(c.run), run};
    args.insert(args.end(), c.failures.begin(), c.failures.end());

    // The program's stdout is attached to a mismatch so the failure shows its reasoning.
    EXPECT_EQ(run_program(args, scratch / "out.txt"), c.exit_status) << file_text(scratch / "out.txt");
    // A case that runs again, or gets no judgement, leaves no result file, and file_text then
    // gives the "" these rows expect.
    EXPECT_EQ(file_text(record + "/case.result"), c.recorded);
    const std::string evidence = evidence_directory(record, "case");
    // Evidence exists only after a failed first run. judge_run keeps it only when run is 1, which
    // is why the failing run-3 row expects none.
    EXPECT_EQ(std::filesystem::exists(evidence + "/messages.txt"), c.evidence);
    if (c.evidence) {
        EXPECT_TRUE(std::filesystem::exists(evidence + "/scratch/wire.log")) << "the scratch directory is kept";
    }
}

// The run-3 row records "failed ran-again" because a stall-explained failure on the last run still
// counts. The run-2 pass records "passed ran-again" because any run after the first is a rerun.
INSTANTIATE_TEST_SUITE_P(
    Cases, Judge,
    testing::Values(JudgeCase{.name = "passes_without_failures",
                              .run = 1,
                              .failures = {},
                              .stalls = {},
                              .exit_status = 0,
                              .recorded = "passed\n",
                              .evidence = false},
                    JudgeCase{.name = "split_echo_during_a_stall_runs_again",
                              .run = 1,
                              .failures = {"--exchange-failure", "ended early"},
                              .stalls = {in_the_hole},
                              .exit_status = 3,
                              .recorded = "",
                              .evidence = true},
                    JudgeCase{.name = "split_echo_during_a_stall_on_the_last_run_counts",
                              .run = 3,
                              .failures = {"--exchange-failure", "ended early"},
                              .stalls = {in_the_hole},
                              .exit_status = 1,
                              .recorded = "failed ran-again\n",
                              .evidence = false},
                    JudgeCase{.name = "passes_on_its_rerun",
                              .run = 2,
                              .failures = {},
                              .stalls = {},
                              .exit_status = 0,
                              .recorded = "passed ran-again\n",
                              .evidence = false},
                    JudgeCase{.name = "wrong_screen_during_a_stall_counts",
                              .run = 1,
                              .failures = {"--problem", "screen differs"},
                              .stalls = {in_the_hole},
                              .exit_status = 1,
                              .recorded = "failed\n",
                              .evidence = true},
                    JudgeCase{.name = "time_kept_with_the_stall_allowed_for",
                              .run = 1,
                              .failures = {"--time-bound", span_from, span_to, std::to_string(700 * ms), "ending late"},
                              .stalls = {in_the_hole},
                              .exit_status = 0,
                              .recorded = "passed\n",
                              .evidence = false},
                    JudgeCase{.name = "time_missed_with_a_stall_in_it_runs_again",
                              .run = 1,
                              .failures = {"--time-bound", span_from, span_to, std::to_string(500 * ms), "ending late"},
                              .stalls = {in_the_hole},
                              .exit_status = 3,
                              .recorded = "",
                              .evidence = true},
                    JudgeCase{.name = "time_missed_without_a_stall_counts",
                              .run = 1,
                              .failures = {"--time-bound", span_from, span_to, std::to_string(500 * ms), "ending late"},
                              .stalls = {},
                              .exit_status = 1,
                              .recorded = "failed\n",
                              .evidence = true},
                    JudgeCase{.name = "an_unknown_option_is_no_judgement",
                              .run = 1,
                              .failures = {"--maybe", "x"},
                              .stalls = {},
                              .exit_status = 2,
                              .recorded = "",
                              .evidence = false}),
    [](const testing::TestParamInfo<JudgeCase>& param) { return std::string(param.param.name); });

// stdin is /dev/null, so the program's input ends at once. It must still exit with 0 and leave its
// stall log behind.
TEST(WatchStalls, WritesItsLogWhenItsInputEnds)
{
    const Scratch scratch;
    EXPECT_EQ(run_program({"watch-stalls", scratch / "stalls.txt"}, scratch / "out.txt"), 0);
    EXPECT_TRUE(std::filesystem::exists(scratch / "stalls.txt"));
}

// The GoogleTest runner: a run whose failure no stall causes counts at once, reported as the
// test's own, and is not run again; a run without failures passes and leaves nothing behind.
int body_runs = 0;
// The run bodies below are lambdas that capture nothing, so they report through these globals.
// body_scratch keeps the last run's scratch path so the test can check afterwards whether that
// directory survived.
std::string body_scratch;

TEST(RunWithReruns, AFailureNoStallCausesCountsAtOnce)
{
    const Scratch scratch;
    // static because the statement inside EXPECT_NONFATAL_FAILURE may not refer to local
    // non-static variables.
    static std::string record;
    record = scratch / "record";
    // Globals keep their values from earlier tests, so the count starts again here.
    body_runs = 0;
    // A counted run's failures are reported again as the test's own, and this macro expects
    // exactly that "screen differs" failure.
    EXPECT_NONFATAL_FAILURE(run_with_reruns(record, "wrong-screen",
                                            [](const std::string& directory, const StallMonitor&, TimedSpan&) {
                                                ++body_runs;
                                                body_scratch = directory;
                                                ADD_FAILURE() << "screen differs";
                                            }),
                            "screen differs");
    // A single run is expected: the failure was not forgiven, so there was no rerun.
    EXPECT_EQ(body_runs, 1);
    EXPECT_EQ(file_text(record + "/wrong-screen.result"), "failed\n");
    EXPECT_TRUE(std::filesystem::exists(evidence_directory(record, "wrong-screen") + "/messages.txt"));
    // A counted run's scratch directory is kept for inspection.
    EXPECT_TRUE(std::filesystem::exists(body_scratch)) << "a counted run's scratch directory is kept";
    // That directory lies under /tmp and not inside scratch, so the test removes it itself.
    std::filesystem::remove_all(body_scratch);
}

TEST(RunWithReruns, APassingRunIsRecordedAndCleanedUp)
{
    const Scratch scratch;
    run_with_reruns(scratch / "record", "fine",
                    [](const std::string& directory, const StallMonitor&, TimedSpan&) { body_scratch = directory; });
    EXPECT_EQ(file_text(scratch / "record/fine.result"), "passed\n");
    // run_with_reruns removes a passing run's scratch directory before it returns.
    EXPECT_FALSE(std::filesystem::exists(body_scratch));
}

}  // namespace
