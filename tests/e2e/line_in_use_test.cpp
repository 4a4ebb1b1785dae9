// SPDX-License-Identifier: MIT
// A line that another program holds is not the updater's: the real veltrik-update, as
// root, against a simulated device whose line is already taken, by a first updater in the
// middle of its run or by a program that put the line in exclusive mode. The updater that
// comes second must end with "Device not found!" and leave the device's line untouched.
// Under strace, the order of the updater's calls on its line: the lock before anything else.
// And veltrik-doctor beside an update in progress: it names the holder and touches nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "image/update_image.h"
#include "tests/e2e/cases.h"
#include "tests/e2e/private_dev.h"
#include "tests/e2e/sim_process.h"
#include "tests/e2e/terminal_session.h"
#include "tests/support/reruns/rerun_policy.h"
#include "tests/support/reruns/run_with_reruns.h"
#include "tests/support/reruns/stall_monitor.h"
#include "tests/support/setup_skip.h"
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

// The one failure here that a stall of the machine can cause is the first updater's update
// ended by "Data exchange error.", marked as such. Each case runs under the rerun rule, with
// the simulator's wire log in its scratch directory, and counts in the end-to-end stage's
// record like a row of the case table.
void run_judging_stalls(const char* name, const std::function<void(const std::string&)>& body)
{
    run_with_reruns(VELTRIK_E2E_RECORD_DIR, name,
                    [&](const std::string& scratch, const StallMonitor&, TimedSpan&) { body(scratch); });
}

// An updater that has had its answer, the y (seen: the screen so far), completes: the
// success ending and exit status 1 after a key. False when it did not; an exchange failure is
// marked for the rerun policy, with the simulator stopped for its wire log.
bool update_completes(TerminalSession& updater, SimProcess& sim, std::size_t seen)
{
    seen = updater.wait_for("Press any key to exit.", seen, 30s);
    if (seen == std::string::npos) {
        ADD_FAILURE() << "the updater never ended:\n" << updater.screen();
        return false;
    }
    updater.type(" ");
    const int status = updater.wait_exit(20s);
    if (updater.screen().find("Data exchange error.") != std::string::npos) {
        EXPECT_TRUE(sim.stop());
        ADD_FAILURE() << exchange_failure_mark << "the updater did not complete:\n" << updater.screen();
        return false;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(updater.screen().substr(updater.screen().size() - success_end.size()), success_end);
    return true;
}

// The first updater, waiting at its prompt (seen), answers y and completes.
bool first_completes(TerminalSession& first, SimProcess& sim, std::size_t seen)
{
    first.type("y");
    return update_completes(first, sim, seen);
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

        if (!first_completes(first, sim, seen)) {
            return;
        }

        // The device saw one updater: one wake, one query, one erase, every block once, each
        // at the line settings of its phase, and not one byte more.
        ASSERT_TRUE(sim.stop());
        const auto& summary = sim.summary();
        for (const auto& [row, value] : std::vector<std::pair<std::string, std::string>>{
                 {"wake frames", "1"},
                 {"version queries", "1"},
                 {"erase commands", "1"},
                 {"block exchanges", std::to_string(blocks)},
                 {"stray bytes", "0"},
                 {"bytes received", std::to_string(6 + 4 + 8 + blocks * 513)},
                 {"line at wake", line_wake},
                 {"line at version query", line_bootloader},
                 {"line at erase", line_bootloader},
                 {"line at transfer", line_bootloader}}) {
            ASSERT_TRUE(summary.count(row)) << "no summary row " << row;
            EXPECT_EQ(summary.at(row), value) << row;
        }
        std::vector<std::uint8_t> sent = file;
        sent.resize(std::size_t{blocks} * 512, 0);
        EXPECT_TRUE(sim.image() == sent) << "received " << sim.image().size() << " bytes";
    });
}

// An updater started without a terminal, to its end: its key waits end at once. What it
// printed, its exit status, and when it started and ended (CLOCK_MONOTONIC, as the
// simulator's wire log).
struct SecondRun {
    std::string output;
    int status = -1;
    std::int64_t started_ns = 0;
    std::int64_t ended_ns = 0;
};

// Starts the updater in directory, with device as its /dev/ttyUSB0 and locks as its /var/lock,
// no terminal, and its output into a file; its process.
pid_t start_without_terminal(const std::string& directory, const std::string& device, const std::string& locks,
                             const std::string& name)
{
    const std::string staging = directory + "/staging-" + name;
    const std::string output = directory + "/output-" + name;
    if (mkdir(staging.c_str(), 0700) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        setsid();  // no controlling terminal
        const int nothing = open("/dev/null", O_RDONLY);
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (nothing < 0 || out < 0 || dup2(nothing, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 ||
            chdir(directory.c_str()) != 0 || !enter_private_dev(staging, device, locks)) {
            _exit(126);
        }
        execl(VELTRIK_UPDATE_PATH, VELTRIK_UPDATE_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

// Waits up to ten seconds for the updater to end (it is killed then), and reads its output.
void finish_without_terminal(pid_t child, const std::string& directory, const std::string& name, SecondRun& run)
{
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up) {
        usleep(1000);
    }
    if (ended != child) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    run.ended_ns = monotonic_ns();
    run.status = ended == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const std::vector<std::uint8_t> bytes = read_file_bytes(directory + "/output-" + name);
    run.output.assign(bytes.begin(), bytes.end());
}

// When the simulator received the version query: the first bytes after the wake frames.
std::int64_t version_query_received_ns(const std::vector<WireEvent>& wire, std::uint32_t wake_frames)
{
    std::uint32_t received = 0;
    for (const WireEvent& event : wire) {
        if (event.kind == WireEvent::received) {
            received += event.count;
            if (received > wake_frames * 6) {
                return event.at_ns;
            }
        }
    }
    return -1;
}

// A process traced by this thread, so that it can be held still just after a system call on
// its device line (the character device whose number line names): the pause that follows
// such a call then begins only when the test lets it run on, however long the test took
// meanwhile. Every signal it receives on the way is passed on to it. While it is traced, no
// other thread of the test may wait for it: its stops would be theirs to see.
class TracedProcess {
public:
    TracedProcess(pid_t process, dev_t line) : process_(process), line_(line) {}
    TracedProcess(const TracedProcess&) = delete;
    TracedProcess& operator=(const TracedProcess&) = delete;
    ~TracedProcess() { release(); }

    // Starts tracing and stops the process; false, with why, when it cannot.
    bool attach(std::string& why)
    {
        if (ptrace(PTRACE_SEIZE, process_, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
            why = std::string("cannot trace the process: ") + std::strerror(errno);
            return false;
        }
        attached_ = true;
        int status = 0;
        if (ptrace(PTRACE_INTERRUPT, process_, nullptr, nullptr) != 0 || !stopped(status, why)) {
            why = "cannot stop the process: " + why + std::strerror(errno);
            return false;
        }
        return true;
    }

    // Lets the process run on until its next call number call on a descriptor open on the
    // line has returned, and holds it there. False, with why, when the process ended first,
    // the call failed, or the process could not be followed.
    bool hold_after_line_call(long call, std::string& why)
    {
        return hold_after(
            [&](const __ptrace_syscall_info& info) {
                return static_cast<long>(info.entry.nr) == call && names_line(info.entry.args[0]);
            },
            why);
    }

    // The same for its next sleep (nanosleep, or clock_nanosleep as the C library makes it).
    bool hold_after_sleep(std::string& why)
    {
        return hold_after(
            [](const __ptrace_syscall_info& info) {
                return info.entry.nr == SYS_clock_nanosleep || info.entry.nr == SYS_nanosleep;
            },
            why);
    }

    // Lets the process run on, untraced.
    void release()
    {
        if (attached_) {
            ptrace(PTRACE_DETACH, process_, nullptr, 0);
            attached_ = false;
        }
    }

private:
    // Lets the process run on until a call that is_it tells by its entry has returned.
    bool hold_after(const std::function<bool(const __ptrace_syscall_info&)>& is_it, std::string& why)
    {
        bool this_call = false;
        for (int signal_to_pass = 0;;) {
            int status = 0;
            if (ptrace(PTRACE_SYSCALL, process_, nullptr, signal_to_pass) != 0 || !stopped(status, why)) {
                why = "cannot follow the process: " + why + std::strerror(errno);
                return false;
            }
            signal_to_pass = 0;
            if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
                __ptrace_syscall_info info{};
                if (ptrace(PTRACE_GET_SYSCALL_INFO, process_, sizeof info, &info) <= 0) {
                    why = std::string("cannot read the process's system call: ") + std::strerror(errno);
                    return false;
                }
                if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                    this_call = is_it(info);
                } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && this_call) {
                    why = info.exit.rval < 0 ? "the call failed" : "";
                    return info.exit.rval >= 0;
                }
            } else if (status >> 16 == 0) {
                signal_to_pass = WSTOPSIG(status);  // a signal on its way to the process
            }
        }
    }

    // Waits up to 20 s for the process's next stop; false, with why, when it ended or did not stop.
    bool stopped(int& status, std::string& why)
    {
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        pid_t got = 0;
        while ((got = waitpid(process_, &status, __WALL | WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < give_up) {
            usleep(100);
        }
        if (got == process_ && WIFSTOPPED(status)) {
            return true;
        }
        attached_ = attached_ && got != process_;
        why = got == process_ ? "it ended; " : "it did not stop within 20 s; ";
        return false;
    }

    // Whether the process's descriptor fd is open on the line.
    bool names_line(std::uint64_t fd) const
    {
        struct stat facts {};
        const std::string path = "/proc/" + std::to_string(process_) + "/fd/" + std::to_string(fd);
        return stat(path.c_str(), &facts) == 0 && S_ISCHR(facts.st_mode) && facts.st_rdev == line_;
    }

    pid_t process_;
    dev_t line_;
    bool attached_ = false;
};

// The updater refused without a terminal: the not-found ending (its line breaks as they are
// without one) and exit status 0. False, with the failure added, when it was not.
bool refused_without_terminal(const SecondRun& second, const char* when)
{
    const std::string refused = std::regex_replace(not_found, std::regex("\r\n"), "\n");
    if (second.output == refused && second.status == 0) {
        return true;
    }
    ADD_FAILURE() << "a second updater started " << when << " was not refused (exit status " << second.status << "):\n"
                  << second.output;
    return false;
}

// Second updaters started again and again while the first one wakes the device, two at a
// time, and one more while the first has closed its line for the reopen: every one is refused
// and sends nothing, and the first completes as if alone. The device leaves the wake frames
// unanswered, so that the wake lasts about 3.6 s. The first is held still at the end of its
// 100 ms pause after that close, before it opens the line again, until the one second updater
// has ended: however long an updater takes to start and end (a sanitizer's build takes longer
// than the pause), one runs while the first's lock file is all that keeps the line its own.
// Being held only makes the first's pause longer.
TEST_F(LineInUse, SecondUpdatersAreRefusedThroughoutTheWakeItsReopenIncluded)
{
    run_judging_stalls("gap", [](const std::string& scratch) {
        const std::vector<std::uint8_t> file = make_update_file(sample_payload(payload, 780), 2, 1);
        SimProcess sim;
        ASSERT_TRUE(sim.start(scratch, {"--wake-silent", "3"}));
        struct stat line {};
        ASSERT_EQ(stat(sim.device_path().c_str(), &line), 0);
        const std::string locks = scratch + "/lock";
        ASSERT_EQ(mkdir(locks.c_str(), 0755), 0);
        ASSERT_EQ(chmod(locks.c_str(), 01777), 0);
        TerminalSession first;
        SessionSetup setup = updater_in(updater_directory(scratch, "first", file), sim.device_path());
        setup.lock_directory = locks;
        ASSERT_TRUE(first.start(setup));
        TracedProcess traced(first.pid(), line.st_rdev);
        std::string why;
        // Its first write on the line is the first wake frame: by then the line is its own.
        ASSERT_TRUE(traced.attach(why) && traced.hold_after_line_call(SYS_write, why)) << why;

        const std::string second_directory = updater_directory(scratch, "second", file);
        std::vector<SecondRun> seconds;
        std::atomic<bool> stop{false};
        // Second updaters two at a time until stop, however fast they are; the cap only bounds
        // a run whose first never gets on (20 s at 1 ms a pair).
        const auto start_seconds = [&] {
            stop = false;
            return std::thread([&] {
                for (int pair = 0; !stop && pair < 20000; ++pair) {
                    SecondRun runs[2];
                    pid_t children[2];
                    const std::size_t number = seconds.size();
                    for (std::size_t i = 0; i < 2; ++i) {
                        runs[i].started_ns = monotonic_ns();
                        children[i] = start_without_terminal(second_directory, sim.device_path(), locks,
                                                             std::to_string(number + i));
                    }
                    for (std::size_t i = 0; i < 2; ++i) {
                        if (children[i] > 0) {
                            finish_without_terminal(children[i], second_directory, std::to_string(number + i), runs[i]);
                        }
                        seconds.push_back(runs[i]);
                    }
                }
            });
        };
        std::thread starting = start_seconds();
        // Its first close of the line is the wake's, and the sleep after it the pause before the
        // reopen. The seconds so far have ended when it gets there; it is held at the end of the
        // pause while one more runs from start to end, alone.
        const bool closed = traced.hold_after_line_call(SYS_close, why);
        stop = true;
        starting.join();
        const bool held = closed && traced.hold_after_sleep(why);
        SecondRun in_the_gap;
        if (held) {
            in_the_gap.started_ns = monotonic_ns();
            const pid_t child = start_without_terminal(second_directory, sim.device_path(), locks, "in-the-gap");
            if (child > 0) {
                finish_without_terminal(child, second_directory, "in-the-gap", in_the_gap);
            }
        }
        traced.release();
        ASSERT_TRUE(held) << why << "\n" << first.screen();
        std::printf("a second updater run while the first's line was closed for the reopen: %lld ms\n",
                    static_cast<long long>((in_the_gap.ended_ns - in_the_gap.started_ns) / 1'000'000));

        // Then on through the reopen, until the first reaches its prompt.
        starting = start_seconds();
        const std::size_t seen = first.wait_for(prompt, 0, 20s);
        stop = true;
        starting.join();
        const bool refused_in_the_gap =
            refused_without_terminal(in_the_gap, "while the first's line was closed for the reopen");
        std::size_t others = 0;
        for (const SecondRun& second : seconds) {
            others += !refused_without_terminal(second, "during the wake");
        }
        ASSERT_TRUE(refused_in_the_gap);
        ASSERT_EQ(others, 0u);
        ASSERT_NE(seen, std::string::npos) << first.screen();
        std::printf("second updaters during the wake and the reopen: %zu\n", seconds.size());
        if (!first_completes(first, sim, seen)) {
            return;
        }

        // The device saw one updater, and not one byte more.
        ASSERT_TRUE(sim.stop());
        const auto& summary = sim.summary();
        for (const auto& [row, value] : std::vector<std::pair<std::string, std::string>>{
                 {"wake frames", "3"},
                 {"version queries", "1"},
                 {"erase commands", "1"},
                 {"block exchanges", std::to_string(blocks)},
                 {"stray bytes", "0"},
                 {"bytes received", std::to_string(3 * 6 + 4 + 8 + blocks * 513)}}) {
            ASSERT_TRUE(summary.count(row)) << "no summary row " << row;
            EXPECT_EQ(summary.at(row), value) << row;
        }

        // The first's reopen came after the second updater had ended: it was held until then.
        EXPECT_GT(version_query_received_ns(sim.wire(), 3), in_the_gap.ended_ns);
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

// The paths that the traced program opened (open, openat, creat), as strace recorded them,
// where the open went through.
std::vector<std::string> opened_paths(const std::string& trace)
{
    static const std::regex opened(
        R"re(^(?:\d+ +)?(?:open|openat|openat2|creat)\((?:AT_FDCWD, )?"([^"]*)".*\) += (\d+))re");
    std::vector<std::string> paths;
    std::ifstream in(trace);
    for (std::string row; std::getline(in, row);) {
        std::smatch found;
        if (std::regex_search(row, found, opened)) {
            paths.push_back(found[1]);
        }
    }
    return paths;
}

// veltrik-doctor beside an update in progress, as root: it names the updater as the holder
// of the line and ends with exit status 1, and it touches nothing. Under strace it opens no
// terminal and no device node (the /dev directory is listed, nothing in it is opened), and
// the device sees not one byte from it: the update completes as if alone.
TEST_F(LineInUse, DoctorBesideAnUpdateNamesTheUpdaterAndTouchesNothing)
{
    if (!strace_works()) {
        SKIP_FOR_LACK_OF_SET_UP() << "strace is not installed, or may not trace here";
    }
    run_judging_stalls("doctor-beside-update", [](const std::string& scratch) {
        // About ten seconds of transfer, so that the report runs in the middle of it.
        constexpr std::uint32_t long_payload = 60000;
        constexpr std::uint32_t long_blocks = (long_payload + 511) / 512;
        const std::vector<std::uint8_t> file = make_update_file(sample_payload(long_payload, 780), 2, 1);
        SimProcess sim;
        ASSERT_TRUE(sim.start(scratch, {}));
        // One lock directory for both, as on a machine: the report sees the updater's lock file.
        const std::string locks = scratch + "/lock";
        std::filesystem::create_directory(locks);
        SessionSetup updater_setup = updater_in(updater_directory(scratch, "updater", file), sim.device_path());
        updater_setup.lock_directory = locks;
        TerminalSession updater;
        ASSERT_TRUE(updater.start(updater_setup));
        std::size_t seen = updater.wait_for(prompt, 0, 20s);
        ASSERT_NE(seen, std::string::npos) << updater.screen();
        updater.type("y");
        seen = updater.wait_for("Load: 0 %", seen, 20s);
        ASSERT_NE(seen, std::string::npos) << updater.screen();

        const std::string trace = scratch + "/doctor.trace";
        SessionSetup doctor_setup = updater_in(updater_directory(scratch, "doctor", file), sim.device_path());
        doctor_setup.lock_directory = locks;
        doctor_setup.argv = {
            strace, "-f", "-qq", "-o", trace, "-e", "trace=open,openat,openat2,creat", VELTRIK_DOCTOR_PATH};
        doctor_setup.environment = {"ASAN_OPTIONS=detect_leaks=0"};
        TerminalSession doctor;
        ASSERT_TRUE(doctor.start(doctor_setup));
        const int doctor_status = doctor.wait_exit(20s);
        ASSERT_EQ(updater.screen().find("Press any key"), std::string::npos)
            << "the transfer was over before the report was: it did not run beside it";
        EXPECT_EQ(doctor_status, 1) << doctor.screen();
        const std::string& report = doctor.screen();
        const std::size_t verdict = report.rfind("verdict: ");
        ASSERT_NE(verdict, std::string::npos) << report;
        const std::string holder = "veltrik-update (PID " + std::to_string(updater.pid()) + ")";
        EXPECT_EQ(report.substr(verdict), "verdict: would show Device not found!: /dev/ttyUSB0 is held by " + holder +
                                              " with a flock lock and the lock file /var/lock/LCK..ttyUSB0\r\n")
            << report;
        const std::vector<std::string> paths = opened_paths(trace);
        EXPECT_FALSE(paths.empty()) << "strace recorded no open at all";
        for (const std::string& path : paths) {
            struct stat facts {};
            const bool device = stat(path.c_str(), &facts) == 0 && (S_ISCHR(facts.st_mode) || S_ISBLK(facts.st_mode));
            EXPECT_FALSE(device || path.rfind("/dev/", 0) == 0) << "the report opened " << path;
        }

        if (!update_completes(updater, sim, seen)) {
            return;
        }
        ASSERT_TRUE(sim.stop());
        const auto& summary = sim.summary();
        for (const auto& [row, value] : std::vector<std::pair<std::string, std::string>>{
                 {"wake frames", "1"},
                 {"block exchanges", std::to_string(long_blocks)},
                 {"stray bytes", "0"},
                 {"bytes received", std::to_string(6 + 4 + 8 + long_blocks * 513)}}) {
            ASSERT_TRUE(summary.count(row)) << "no summary row " << row;
            EXPECT_EQ(summary.at(row), value) << row;
        }
    });
}

}  // namespace
