// SPDX-License-Identifier: MIT
// A line that another program holds is not the updater's: the real veltrik-update, as
// root, against a simulated device whose line is already taken, by a first updater in the
// middle of its run or by a program that put the line in exclusive mode. The updater that
// comes second must end with "Device not found!" and leave the device's line untouched.
// Under strace, the order of the updater's calls on its line: the lock before anything else.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "image/update_image.h"
#include "tests/e2e/cases.h"
#include "tests/e2e/private_dev.h"
#include "tests/e2e/rerun_policy.h"
#include "tests/e2e/run_outcome.h"
#include "tests/e2e/sim_process.h"
#include "tests/e2e/stage_record.h"
#include "tests/e2e/terminal_session.h"
#include "tests/support/setup_skip.h"
#include "tests/support/stall_monitor.h"
#include "tests/support/update_files.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t payload = 2000;
constexpr std::uint32_t blocks = (payload + 511) / 512;

// A directory of its own for one updater, holding the update file; returns its path.
std::string updater_directory(const std::string& parent, const char* name, const std::vector<std::uint8_t>& file)
{
    std::string directory = parent + "/" + name;
    std::filesystem::create_directory(directory);
    std::ofstream(directory + "/" + update_file_name, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return directory;
}

// The real updater in a terminal of its own, in directory, with device as its /dev/ttyUSB0.
SessionSetup updater_in(const std::string& directory, const std::string& device)
{
    SessionSetup setup;
    setup.argv = {VELTRIK_UPDATE_PATH};
    setup.directory = directory;
    setup.private_dev = true;
    setup.device_target = device;
    return setup;
}

// The updater run second on a line already taken: the not-found ending, byte for byte,
// then exit status 0 after a key.
void expect_refused(const std::string& directory, const std::string& device)
{
    TerminalSession second;
    ASSERT_TRUE(second.start(updater_in(directory, device)));
    const std::size_t ended = second.wait_for("Press any key to exit.", 0, 20s);
    ASSERT_NE(ended, std::string::npos) << second.screen();
    second.type(" ");
    EXPECT_EQ(second.wait_exit(20s), 0);
    EXPECT_EQ(second.screen(), not_found);
}

// The one failure here that a stall of the machine can cause: the first updater's update
// ended by "Data exchange error." (see rerun_policy.h). Its message carries this mark.
const std::string exchange_failure_mark = "[exchange failure] ";

// Runs a case again only when the rerun policy finds that a stall explains every failure
// (the simulator's wire log, written into the scratch directory when it stops, against the
// stalls seen meanwhile), at most twice, as the case table's runner does; any other failure
// counts at once, and its scratch directory is kept. Each case counts in the end-to-end
// stage's record like a row of the case table.
void run_judging_stalls(const char* name, const std::function<void(const std::string&)>& body)
{
    bool ran_again = false;
    for (int run = 1;; ++run) {
        std::string directory = std::string("/tmp/veltrik-e2e-") + name + "-XXXXXX";
        ASSERT_NE(mkdtemp(directory.data()), nullptr);
        testing::TestPartResultArray failures;
        std::vector<Stall> stalls;
        {
            const StallMonitor monitor;
            const testing::ScopedFakeTestPartResultReporter held(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            body(directory);
            stalls = monitor.stalls();
        }
        if (failures.size() == 0) {
            record_case(VELTRIK_E2E_RECORD_DIR, name, CaseResult::passed, ran_again);
            std::filesystem::remove_all(directory);
            return;
        }
        std::vector<RunFailure> classified;
        for (int i = 0; i < failures.size(); ++i) {
            const std::string message = failures.GetTestPartResult(i).message();
            classified.push_back(RunFailure{message.find(exchange_failure_mark) != std::string::npos
                                                ? FailureKind::exchange_failure_ending
                                                : FailureKind::other,
                                            message});
        }
        const RerunDecision decision = decide_rerun(classified, read_wire_log(directory + "/wire.log"), stalls);
        if (runs_again(run, decision, directory)) {
            ran_again = true;
            continue;
        }
        count_failed_run(run, failures, decision, directory, VELTRIK_E2E_RECORD_DIR, name, ran_again);
        return;
    }
}

class LineInUse : public testing::Test {
protected:
    void SetUp() override
    {
        if (!private_dev_available()) {
            SKIP_FOR_LACK_OF_SET_UP() << "needs a private mount namespace (root) to give the updater a /dev/ttyUSB0";
        }
        if (geteuid() != 0) {
            SKIP_FOR_LACK_OF_SET_UP() << "shows what holds as root, where exclusive mode alone does not stop an open";
        }
    }
};

// Two updaters started by root on one line: the second finds the first's lock, sends
// nothing and changes nothing, and the first completes as if alone.
TEST_F(LineInUse, SecondUpdaterAsRootIsRefusedAndTheFirstCompletesUntouched)
{
    run_judging_stalls("two-updaters", [](const std::string& scratch) {
        const std::vector<std::uint8_t> file = make_update_file(sample_payload(payload, 777), 2, 1);
        SimProcess sim;
        ASSERT_TRUE(sim.start(scratch, {}));
        TerminalSession first;
        ASSERT_TRUE(first.start(updater_in(updater_directory(scratch, "first", file), sim.device_path())));
        std::size_t seen = first.wait_for(prompt, 0, 20s);
        ASSERT_NE(seen, std::string::npos) << first.screen();

        expect_refused(updater_directory(scratch, "second", file), sim.device_path());

        first.type("y");
        seen = first.wait_for("Press any key to exit.", seen, 20s);
        ASSERT_NE(seen, std::string::npos) << first.screen();
        first.type(" ");
        const int status = first.wait_exit(20s);
        if (first.screen().find("Data exchange error.") != std::string::npos) {
            ASSERT_TRUE(sim.stop());  // its wire log, for the rerun policy
            FAIL() << exchange_failure_mark << "the first updater did not complete:\n" << first.screen();
        }
        EXPECT_EQ(status, 1);
        EXPECT_EQ(first.screen().substr(first.screen().size() - success_end.size()), success_end);

        // The device saw one updater: one wake, one query, one erase, every block once, each
        // at the line settings of its phase, and not one byte more.
        ASSERT_TRUE(sim.stop());
        const auto& summary = sim.summary();
        for (const auto& [row, value] :
             std::vector<std::pair<std::string, std::string>>{
                 {"wake frames", "1"}, {"version queries", "1"}, {"erase commands", "1"},
                 {"block exchanges", std::to_string(blocks)}, {"stray bytes", "0"},
                 {"bytes received", std::to_string(6 + 4 + 8 + blocks * 513)}, {"line at wake", line_wake},
                 {"line at version query", line_bootloader}, {"line at erase", line_bootloader},
                 {"line at transfer", line_bootloader}}) {
            ASSERT_TRUE(summary.count(row)) << "no summary row " << row;
            EXPECT_EQ(summary.at(row), value) << row;
        }
        std::vector<std::uint8_t> sent = file;
        sent.resize(std::size_t{blocks} * 512, 0);
        EXPECT_TRUE(sim.image() == sent) << "received " << sim.image().size() << " bytes";
    });
}

// A program that holds the line in exclusive mode without a lock (a terminal program, say)
// keeps it for itself, against root too.
TEST_F(LineInUse, LineInExclusiveModeIsRefused)
{
    run_judging_stalls("exclusive-line", [](const std::string& scratch) {
        const std::vector<std::uint8_t> file = make_update_file(sample_payload(payload, 778), 2, 1);
        SimProcess sim;
        ASSERT_TRUE(sim.start(scratch, {}));
        const int holder = open(sim.device_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);

        expect_refused(updater_directory(scratch, "updater", file), sim.device_path());

        int exclusive = 0;
        EXPECT_EQ(ioctl(holder, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 1) << "the holder's exclusive mode was taken away";
        close(holder);
        ASSERT_TRUE(sim.stop());
        ASSERT_TRUE(sim.summary().count("bytes received"));
        EXPECT_EQ(sim.summary().at("bytes received"), "0");
    });
}

// The calls that the updater made on the line, as strace recorded them: for each open of
// the line, the calls on its descriptor until its close, by name (an ioctl by its request),
// each with its result; reads of the line's settings left out.
struct LineCall {
    std::string name;
    bool failed;
};

std::vector<std::vector<LineCall>> calls_on_the_line(const std::string& trace, const std::string& line_path)
{
    static const std::regex open_call(R"re(^openat\(AT_FDCWD, "([^"]*)", .*\) = (\d+)$)re");
    static const std::regex call_on_fd(R"re(^(\w+)\((\d+)(?:, (\w+))?.*\) += (-?\d+))re");
    std::vector<std::vector<LineCall>> opens;
    std::string fd;
    std::ifstream in(trace);
    for (std::string row; std::getline(in, row);) {
        std::smatch found;
        if (std::regex_match(row, found, open_call) && found[1] == line_path) {
            fd = found[2];
            opens.emplace_back();
        } else if (!fd.empty() && std::regex_search(row, found, call_on_fd) && found[2] == fd) {
            if (found[1] == "close") {
                fd.clear();
                continue;
            }
            const std::string name = found[1] == "ioctl" ? found[3].str() : found[1].str();
            if (name != "TCGETS") {  // reading the settings (isatty does) changes nothing
                opens.back().push_back({name, found[4] == "-1"});
            }
        }
    }
    return opens;
}

std::string shown(const std::vector<LineCall>& calls)
{
    std::string text;
    for (const LineCall& call : calls) {
        text += " " + call.name + (call.failed ? "(failed)" : "");
    }
    return text;
}

const std::string strace = "/usr/bin/strace";  // Debian's package strace

bool strace_works()
{
    // A fixed command line, nothing of the test's input in it.
    return access(strace.c_str(), X_OK) == 0 &&
           std::system((strace + " -o /dev/null true >/dev/null 2>&1").c_str()) == 0;  // NOLINT(cert-env33-c)
}

// veltrik-demo (the updater on a line it is given) under strace: the order of its calls.
SessionSetup traced_demo(const std::string& directory, const std::string& line, const std::string& trace)
{
    SessionSetup setup;
    setup.argv = {strace, "-qq", "-o", trace, "-e", "trace=openat,flock,ioctl,write,close", VELTRIK_DEMO_PATH, line};
    setup.directory = directory;
    // A leak check under the sanitizers would have to trace the program itself.
    setup.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    return setup;
}

// The lock comes first: on every open of the line the updater's first call is the lock,
// before it puts the line in exclusive mode, changes a setting or writes a byte. On a line
// that another holds, the lock is its only call.
TEST(LineCallOrder, TheLockComesBeforeAnyChangeOrWrite)
{
    if (!strace_works()) {
        SKIP_FOR_LACK_OF_SET_UP() << "strace is not installed, or may not trace here";
    }
    run_judging_stalls("call-order", [](const std::string& scratch) {
        const std::vector<std::uint8_t> file = make_update_file(sample_payload(payload, 779), 2, 1);
        const std::string directory = updater_directory(scratch, "updater", file);
        SimProcess sim;
        ASSERT_TRUE(sim.start(scratch, {}));

        {
            TerminalSession declined;
            ASSERT_TRUE(declined.start(traced_demo(directory, sim.link_path(), scratch + "/free.trace")));
            ASSERT_NE(declined.wait_for(prompt, 0, 20s), std::string::npos) << declined.screen();
            declined.type("n");
            EXPECT_EQ(declined.wait_exit(20s), 0);
        }
        const auto opens = calls_on_the_line(scratch + "/free.trace", sim.link_path());
        ASSERT_EQ(opens.size(), 2u) << "the connect step and the reopen after the wake";
        for (const std::vector<LineCall>& calls : opens) {
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(shown({calls.front()}), " flock") << "calls on the line:" << shown(calls);
        }

        const int holder = open(sim.device_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        {
            TerminalSession refused;
            ASSERT_TRUE(refused.start(traced_demo(directory, sim.link_path(), scratch + "/held.trace")));
            ASSERT_NE(refused.wait_for("Press any key to exit.", 0, 20s), std::string::npos) << refused.screen();
            refused.type(" ");
            EXPECT_EQ(refused.wait_exit(20s), 0);
            EXPECT_EQ(refused.screen(), not_found);
        }
        close(holder);
        const auto refused_opens = calls_on_the_line(scratch + "/held.trace", sim.link_path());
        ASSERT_EQ(refused_opens.size(), 1u);
        EXPECT_EQ(shown(refused_opens.front()), " flock(failed)");
    });
}

}  // namespace
