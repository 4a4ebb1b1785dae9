// SPDX-License-Identifier: MIT
// The built programs as an operator meets them: veltrik-update (in a private /dev whose
// ttyUSB0 is the simulator's line) and veltrik-demo, each in a terminal of its own, against
// veltrik-sim pacing every byte at 115,200 baud. Each case types keys as a user would and
// checks the whole screen, the exit status, the terminal's settings afterwards, what the
// device saw and the image it received. The cases themselves are in cases.cpp.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "image/update_image.h"
#include "tests/e2e/cases.h"
#include "tests/e2e/private_dev.h"
#include "tests/e2e/sim_process.h"
#include "tests/e2e/terminal_session.h"
#include "tests/e2e/wine_session.h"
#include "tests/support/lock_files.h"
#include "tests/support/reruns/rerun_policy.h"
#include "tests/support/reruns/run_with_reruns.h"
#include "tests/support/reruns/stage_record.h"
#include "tests/support/reruns/stall_monitor.h"
#include "tests/support/setup_skip.h"
#include "tests/support/update_files.h"

#if !defined(VELTRIK_UPDATE_PATH) || !defined(VELTRIK_DEMO_PATH) || !defined(VELTRIK_E2E_RECORD_DIR)
#error \
    "VELTRIK_UPDATE_PATH and VELTRIK_DEMO_PATH must name the programs under test, VELTRIK_E2E_RECORD_DIR the stage's record"
#endif

namespace {

using namespace std::chrono_literals;

// A sample payload, version 2.1 and the check value: the update file's bytes.
std::vector<std::uint8_t> update_file_bytes(std::uint32_t payload)
{
    return make_update_file(sample_payload(payload, 12345), 2, 1);
}

// What the device holds after every block went through: the file's bytes in whole blocks
// of 512 covering the payload, zeros past the file's end.
std::vector<std::uint8_t> blocks_sent(const std::vector<std::uint8_t>& file, std::uint32_t payload)
{
    std::vector<std::uint8_t> blocks = file;
    blocks.resize(std::size_t{(payload + 511) / 512} * 512, 0);
    return blocks;
}

// The figures of the progress rows in text, which may hold nothing else; false otherwise.
bool progress_figures(const std::string& text, std::vector<int>& figures)
{
    static const std::string row = "\rLoad: ";
    std::size_t at = 0;
    while (at < text.size()) {
        if (text.compare(at, row.size(), row) != 0) {
            return false;
        }
        at += row.size();
        const std::size_t end = text.find(" %", at);
        if (end == std::string::npos || end == at || end - at > 2 || text.find_first_not_of("0123456789", at) != end) {
            return false;
        }
        figures.push_back(std::stoi(text.substr(at, end - at)));
        at = end + 2;
    }
    return true;
}

// The figure of a step's text when it is a progress row ("Load: 5 %"); -1 otherwise.
int progress_figure(const std::string& text)
{
    std::vector<int> figures;
    return progress_figures("\r" + text, figures) && figures.size() == 1 ? figures[0] : -1;
}

// Failures that a stall of the machine can cause carry the rerun policy's marks in their
// messages (exchange_failure_mark, time_bound_mark), so that it can tell them from the rest.

constexpr std::int64_t block_wire_ns = 1026LL * 10 * 1'000'000'000 / 115200;

// At the end of a run, however it ends: the simulator stopped (so that its wire log is
// written) and the screen kept in the scratch directory, for the evidence.
template <typename Session>
class RunEnd {
public:
    RunEnd(SimProcess& sim, const Session& session, const std::string& directory)
        : sim_(sim), session_(session), directory_(directory)
    {
    }
    ~RunEnd()
    {
        if (sim_.running()) {
            sim_.stop();
        }
        std::ofstream(directory_ + "/screen.txt", std::ios::binary) << session_.screen();
    }
    RunEnd(const RunEnd&) = delete;
    RunEnd& operator=(const RunEnd&) = delete;

private:
    SimProcess& sim_;
    const Session& session_;
    const std::string& directory_;
};

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The run ended with "Data exchange error." where the case expects another ending.
bool unexpected_exchange_failure(const E2eCase& c, const std::string& screen)
{
    return !ends_with(c.screen_start + c.screen_end, failure_end) &&
           screen.find("Data exchange error.") != std::string::npos;
}

// A run ended by "Data exchange error." where the case expects another ending: the screen up
// to that ending must still be the case's, and the failure is marked as one a stall may
// explain. What follows from the ending (its exit status, the rest of the screen, the image)
// is not judged.
void judge_exchange_failure_ending(const E2eCase& c, const std::string& screen, const std::string& when)
{
    const std::size_t shown = std::min(c.screen_start.size(), screen.find("\r\nData exchange error."));
    EXPECT_EQ(screen.substr(0, shown), c.screen_start.substr(0, shown));
    ADD_FAILURE() << exchange_failure_mark << "the run ended with \"Data exchange error.\"" << when << "; screen:\n"
                  << screen;
}

// When the run took the exchange-failure ending that the case means, but after fewer block
// exchanges than the case means it to take first: " after N exchanges of M" (the simulator
// stopped to tell); empty otherwise.
std::string ended_before_the_exchange_meant(const E2eCase& c, SimProcess& sim)
{
    const auto meant = c.summary.find("block exchanges");
    if (c.screen_end != failure_end || meant == c.summary.end() || !sim.stop() ||
        sim.summary().count("block exchanges") == 0 ||
        std::stoul(sim.summary().at("block exchanges")) >= std::stoul(meant->second)) {
        return "";
    }
    return " after " + sim.summary().at("block exchanges") + " exchanges of " + meant->second;
}

// What a case judges: the screen, or, when standard output goes into the test's pipe, that
// stream with each line break as the terminal would show it (CR LF). A stream that held CR LF
// of its own, or lacked a carriage return the screen has, then differs from the screen.
std::string shown_text(const E2eCase& c, const TerminalSession& session)
{
    if (!c.stdout_read_by_test) {
        return session.screen();
    }
    std::string shown;
    for (const char byte : session.stream()) {
        shown += byte == '\n' ? "\r\n" : std::string(1, byte);
    }
    return shown;
}

// Waits for a step's screen text (or for the program's key wait), giving up early when the
// run has ended with an exchange failure instead.
bool wait_for_step(const E2eCase& c, TerminalSession& session, const Step& step, std::size_t& seen)
{
    if (step.wait_for == key_wait) {
        return session.wait_for_key_wait(20s);
    }
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < give_up) {
        const std::size_t found = session.wait_for(step.wait_for, seen, 250ms);
        if (found != std::string::npos) {
            seen = found;
            return true;
        }
        if (unexpected_exchange_failure(c, shown_text(c, session))) {
            return false;
        }
    }
    return false;
}

void check_device_side(const E2eCase& c, SimProcess& sim, const std::vector<std::uint8_t>& file,
                       const StallMonitor& stalls, TimedSpan& timed);

// The figure of the last progress row when every block went through.
int last_figure(const E2eCase& c)
{
    const std::uint32_t last_block = (c.payload + 511) / 512 - 1;
    return static_cast<int>(last_block * 512ull * 100 / c.payload);
}

// The case's update file, written to the scratch directory; its bytes.
std::vector<std::uint8_t> write_update_file(const E2eCase& c, const std::string& directory)
{
    std::vector<std::uint8_t> file = update_file_bytes(c.payload);
    if (c.update_file_fifo) {
        EXPECT_EQ(mkfifo((directory + "/" + update_file_name).c_str(), 0600), 0);
        return file;
    }
    std::ofstream(directory + "/" + update_file_name, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return file;
}

// A FIFO as the update file is held open by no one once its run has refused it: an open for
// writing that does not wait finds no reader (ENXIO).
void check_update_file_fifo_left(const E2eCase& c, const std::string& directory)
{
    if (!c.update_file_fifo) {
        return;
    }
    const int writer = open((directory + "/" + update_file_name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const int error = errno;
    if (writer >= 0) {
        close(writer);
    }
    EXPECT_EQ(writer, -1) << "the program holds the FIFO open";
    EXPECT_EQ(error, ENXIO);
}

// Holds a line open, and locked both ways a program can lock a serial line, for as long as
// it lives: another program using the line.
class LineHolder {
public:
    explicit LineHolder(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC))
    {
        held_ = fd_ >= 0 && ioctl(fd_, TIOCEXCL) == 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    LineHolder(const LineHolder&) = delete;
    LineHolder& operator=(const LineHolder&) = delete;
    ~LineHolder()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

// The product's lock directory in the scratch directory, and the lock file of its ttyUSB0.
std::string lock_directory(const std::string& directory)
{
    return directory + "/lock";
}

std::string lock_file(const std::string& directory)
{
    return lock_directory(directory) + "/LCK..ttyUSB0";
}

// The lock directory as the case has it at the start; the lock file's state, to compare with
// the end when a live process holds it.
struct stat prepare_lock_directory(const E2eCase& c, const std::string& directory)
{
    struct stat found {};
    if (mkdir(lock_directory(directory).c_str(), 0755) != 0 || chmod(lock_directory(directory).c_str(), 01777) != 0) {
        ADD_FAILURE() << "no lock directory";
        return found;
    }
    if (c.lock_file != LockFile::none) {
        // A live holder is this test's process, which outlives the run.
        std::ofstream(lock_file(directory), std::ios::binary)
            << lock_file_text(c.lock_file == LockFile::live_holder ? getpid() : gone_pid());
        stat(lock_file(directory).c_str(), &found);
    }
    return found;
}

// After the run: a live holder's file as it was, and nothing else in the lock directory.
void check_lock_directory(const E2eCase& c, const std::string& directory, const struct stat& held)
{
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(lock_directory(directory))) {
        left.push_back(entry.path().filename());
    }
    if (c.lock_file != LockFile::live_holder) {
        EXPECT_TRUE(left.empty()) << "left in the lock directory: " << left.front();
        return;
    }
    EXPECT_EQ(left, std::vector<std::string>{"LCK..ttyUSB0"});
    struct stat now {};
    ASSERT_EQ(stat(lock_file(directory).c_str(), &now), 0);
    EXPECT_EQ(file_text(lock_file(directory)), lock_file_text(getpid()));
    EXPECT_EQ(now.st_ino, held.st_ino) << "the holder's lock file was replaced";
    EXPECT_EQ(now.st_mtim.tv_sec, held.st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, held.st_mtim.tv_nsec) << "the holder's lock file was written";
}

// One run of a case in the scratch directory, with every check.
void run_case(const E2eCase& c, const std::string& directory, const StallMonitor& stalls, TimedSpan& timed)
{
    const std::vector<std::uint8_t> file = write_update_file(c, directory);

    SimProcess sim;
    TerminalSession session;
    const RunEnd<TerminalSession> run_end(sim, session, directory);
    if (c.device) {
        ASSERT_TRUE(sim.start(directory, c.sim_options)) << "the simulator did not start";
    }
    std::unique_ptr<LineHolder> holder;
    if (c.line_held) {
        holder = std::make_unique<LineHolder>(sim.device_path());
        ASSERT_TRUE(holder->held()) << "could not hold the line";
    }
    SessionSetup setup;
    setup.directory = directory;
    struct stat held_lock {};
    if (c.entry == Entry::product) {
        setup.argv = {VELTRIK_UPDATE_PATH};
        setup.private_dev = true;
        setup.device_target = c.device ? sim.device_path() : "";
        setup.lock_directory = lock_directory(directory);
        held_lock = prepare_lock_directory(c, directory);
    } else {
        setup.argv = {VELTRIK_DEMO_PATH, c.device ? sim.link_path() : directory + "/no-such-device"};
    }
    const std::string allocation_report = directory + "/allocations";
    if (c.allocation_free) {
#ifdef VELTRIK_ALLOCATION_COUNTER_PATH
        setup.environment = {std::string("LD_PRELOAD=") + VELTRIK_ALLOCATION_COUNTER_PATH,
                             "VELTRIK_ALLOCATION_REPORT=" + allocation_report};
#endif
    }
    if (!c.stdin_holds.empty()) {
        setup.stdin_path = directory + "/stdin";
        std::ofstream(setup.stdin_path, std::ios::binary) << c.stdin_holds;
    }
    setup.stdout_closed_pipe = c.stdout_closed_pipe;
    setup.stdout_read_by_test = c.stdout_read_by_test;
    setup.stdin_closed = c.stdin_closed;
    ASSERT_TRUE(session.start(setup));

    std::size_t seen = 0;
    for (const Step& step : c.steps) {
        if (!wait_for_step(c, session, step, seen)) {
            const std::string shown = shown_text(c, session);
            if (unexpected_exchange_failure(c, shown)) {
                judge_exchange_failure_ending(c, shown, " before \"" + step.wait_for + "\"");
                return;
            }
            FAIL() << (step.wait_for == key_wait ? "the program never waited for a key"
                                                 : "never saw \"" + step.wait_for + "\"")
                   << "; screen:\n"
                   << shown;
        }
        if (c.entry == Entry::product && step.wait_for == prompt) {
            EXPECT_EQ(file_text(lock_file(directory)), lock_file_text(session.pid()))
                << "the line's lock file at the prompt";
        }
        if (step.signal != 0) {
            session.send_signal(step.signal);
        } else {
            session.type(step.keys);
        }
    }
    check_update_file_fifo_left(c, directory);
    const int status = session.wait_exit(20s);
    const std::string screen = shown_text(c, session);
    if (c.entry == Entry::product) {
        check_lock_directory(c, directory, held_lock);
    }
    EXPECT_TRUE(same_terminal_settings(session.settings_before(), session.settings_now()))
        << "the terminal was not left as it was found";
    if (unexpected_exchange_failure(c, screen)) {
        judge_exchange_failure_ending(c, screen, "");
        return;
    }
    if (c.stdout_closed_pipe && status == 0 && c.exit_status == 1) {
        // Its text went elsewhere: with the keys typed, status 0 after a key wait is the
        // exchange-failure ending's.
        judge_exchange_failure_ending(c, screen, " (seen by its exit status 0)");
        return;
    }
    if (const std::string early = ended_before_the_exchange_meant(c, sim); !early.empty()) {
        judge_exchange_failure_ending(c, screen, early);
        return;
    }
    ASSERT_GE(screen.size(), c.screen_start.size() + c.screen_end.size()) << screen;
    EXPECT_EQ(screen.substr(0, c.screen_start.size()), c.screen_start);
    EXPECT_EQ(status, c.exit_status) << screen;
    EXPECT_EQ(session.take_unread_keys(), c.unread) << "what the terminal holds for the next program";
    if (c.allocation_free && !setup.environment.empty()) {
        std::ifstream report(allocation_report);
        std::string counted;
        for (std::string line; std::getline(report, line);) {
            counted += line + "\n";
        }
        EXPECT_EQ(counted.substr(0, 2), "0\n") << "heap allocations after the banner: " << counted;
    }

    if (c.stdout_read_by_test) {
        EXPECT_EQ(session.screen(), "") << "the terminal shows what belongs in the stream";
    }
    if (c.stdout_closed_pipe) {
        // Everything went into the pipe, the progress line's returns to the line start too.
        EXPECT_EQ(screen, "") << "on the terminal";
    } else {
        // The screen: fixed start and end, and between them progress rows counting up from 0.
        EXPECT_EQ(screen.substr(screen.size() - c.screen_end.size()), c.screen_end);
        std::vector<int> figures;
        const std::string between =
            screen.substr(c.screen_start.size(), screen.size() - c.screen_start.size() - c.screen_end.size());
        EXPECT_TRUE(progress_figures(between, figures)) << "unexpected text between start and end: " << between;
        if (c.screen_start == confirmed) {
            ASSERT_FALSE(figures.empty()) << "no progress row after the erase";
            EXPECT_EQ(figures.front(), 0);
        }
        for (std::size_t i = 1; i < figures.size(); ++i) {
            EXPECT_GT(figures[i], figures[i - 1]) << "figures do not rise: " << between;
        }
        if (c.image == Image::whole && c.payload > 0) {
            ASSERT_FALSE(figures.empty());
            EXPECT_EQ(figures.back(), last_figure(c));
        }
    }

    if (c.device) {
        holder.reset();
        check_device_side(c, sim, file, stalls, timed);
    }
}

// Every open of the driver library that went through is followed by the latency timer read,
// set to 2 ms, and set back to the value read before the close. The number of such opens.
int check_latency_timer_given_back(const std::string& calls)
{
    std::istringstream lines(calls);
    int opens = 0;
    bool open = false;
    int found = -1;
    int last_set = -1;
    bool lowered = false;
    for (std::string line; std::getline(lines, line);) {
        const bool went_through = line.find(" -> 0") != std::string::npos;
        if (line.rfind("open ", 0) == 0 && went_through) {
            ++opens;
            open = true;
            found = last_set = -1;
            lowered = false;
        } else if (open && line.rfind("get latency -> 0 ", 0) == 0) {
            found = std::stoi(line.substr(17));
        } else if (open && line.rfind("latency ", 0) == 0 && went_through) {
            last_set = std::stoi(line.substr(8));
            lowered = lowered || last_set == 2;
        } else if (open && line.rfind("close", 0) == 0) {
            EXPECT_GE(found, 0) << "the latency timer was not read after open " << opens << ":\n" << calls;
            EXPECT_TRUE(lowered) << "the latency timer was not set to 2 ms after open " << opens;
            EXPECT_EQ(last_set, found) << "the latency timer was not given back before close " << opens;
            open = false;
        }
    }
    EXPECT_FALSE(open) << "the library was left open";
    return opens;
}

// The Windows program under wine, with the same checks, as far as a console shows them. A
// console's screen is its text, not a stream: it shows the last progress row only, no
// trailing blanks, and every line break as one; Enter stays the CR it is typed as (a Linux
// terminal makes it LF); the console's input mode stands for the terminal's settings.
void run_case_under_wine(const E2eCase& c, const std::string& directory, const StallMonitor& stalls, TimedSpan& timed)
{
    const std::vector<std::uint8_t> file = write_update_file(c, directory);
    SimProcess sim;
    WineSession session;
    const RunEnd<WineSession> run_end(sim, session, directory);
    if (c.device) {
        ASSERT_TRUE(sim.start(directory, c.sim_options)) << "the simulator did not start";
    }
    ASSERT_TRUE(session.start(WineSetup{directory, c.device ? sim.device_path() : "", c.line_held}))
        << session.account();

    // An exchange failure where the case means another ending, as on Linux: the screen up to
    // it must be the case's, and the failure is one that a stall may explain.
    const std::string shown_start = rendered(c.screen_start);
    const auto judge_failure_ending = [&](const std::string& when) {
        const std::string& screen = session.screen();
        const std::size_t shown = std::min(shown_start.size(), screen.find("\nData exchange error."));
        EXPECT_EQ(screen.substr(0, shown), shown_start.substr(0, shown));
        ADD_FAILURE() << exchange_failure_mark << "the run ended with \"Data exchange error.\"" << when << "; screen:\n"
                      << screen;
    };
    const auto exchange_failure = [&](const std::string& when) {
        if (ends_with(c.screen_start + c.screen_end, failure_end) ||
            session.screen().find("Data exchange error.") == std::string::npos) {
            return false;
        }
        judge_failure_ending(when);
        return true;
    };
    std::size_t seen = 0;
    for (const Step& step : c.steps) {
        // Wine's first start in a while takes a few seconds more.
        const int figure = progress_figure(step.wait_for);
        seen = figure >= 0 ? session.wait_for_progress(figure, seen, 30s) : session.wait_for(step.wait_for, seen, 30s);
        if (seen == std::string::npos) {
            if (exchange_failure(" before \"" + step.wait_for + "\"")) {
                return;
            }
            FAIL() << "never saw \"" << step.wait_for << "\"; screen:\n"
                   << session.screen() << "\n"
                   << session.account();
        }
        session.type(step.keys);
    }
    check_update_file_fifo_left(c, directory);
    const int status = session.wait_exit(60s);
    const std::string& screen = session.screen();
    EXPECT_EQ(session.input_mode_after(), session.input_mode_before()) << "the console was not left as it was found";
    if (exchange_failure("")) {
        return;
    }
    if (const std::string early = ended_before_the_exchange_meant(c, sim); !early.empty()) {
        judge_failure_ending(early);
        return;
    }
    EXPECT_EQ(status, c.exit_status) << screen << (status < 0 ? "\n" + session.account() : "");
    if (c.line_held) {
        EXPECT_EQ(session.held_line(), "ok") << "the device was not held by another process";
    }
    std::string unread = c.unread;
    std::replace(unread.begin(), unread.end(), '\n', '\r');
    EXPECT_EQ(session.keys_left(), unread) << "what the console holds for the next program";
    if (c.allocation_free) {
        const char* reason = skip_reason(c, Platform::windows_under_wine, Check::allocations);
        EXPECT_NE(reason, nullptr) << "heap allocations cannot be counted here";
        std::printf("not checked under wine: heap allocations: %s\n", reason != nullptr ? reason : "");
    }

    // The screen: the start, the last progress row if any, and the end.
    const std::size_t row = screen.rfind("Load: ");
    std::string progress;
    if (row != std::string::npos) {
        const std::size_t figure_end = screen.find(" %", row);
        ASSERT_NE(figure_end, std::string::npos) << screen;
        const int figure = std::stoi(screen.substr(row + 6, figure_end - row - 6));
        progress = "\rLoad: " + std::to_string(figure) + " %";
        if (c.image == Image::whole && c.payload > 0) {
            EXPECT_EQ(figure, last_figure(c));
        }
    } else {
        EXPECT_NE(c.screen_start, confirmed) << "no progress row after the erase";
    }
    EXPECT_EQ(screen, rendered(c.screen_start + progress + c.screen_end));

    if (c.device) {
        const int opens = check_latency_timer_given_back(session.driver_calls());
        if (c.exit_status == 1) {
            EXPECT_GE(opens, 2) << "one open for the wake and one for the bootloader";
        }
        check_device_side(c, sim, file, stalls, timed);
    }
}

// What the simulator saw and received, and how long the transfer took on its paced line.
void check_device_side(const E2eCase& c, SimProcess& sim, const std::vector<std::uint8_t>& file,
                       const StallMonitor& stalls, TimedSpan& timed)
{
    ASSERT_TRUE(sim.stop()) << "the simulator did not end cleanly";
    for (const auto& [row, value] : c.summary) {
        const auto found = sim.summary().find(row);
        ASSERT_NE(found, sim.summary().end()) << "no summary row \"" << row << "\"";
        EXPECT_EQ(found->second, value) << "summary row \"" << row << "\"";
    }
    const std::vector<std::uint8_t> expected = blocks_sent(file, c.payload);
    const std::vector<std::uint8_t>& image = sim.image();
    switch (c.image) {
    case Image::whole:
        EXPECT_TRUE(image == expected) << "received " << image.size() << " bytes of " << expected.size();
        break;
    case Image::some_blocks:
        EXPECT_FALSE(image.empty());
        EXPECT_LT(image.size(), expected.size());
        EXPECT_EQ(image.size() % 512, 0u);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), expected.begin()));
        break;
    case Image::none:
        EXPECT_TRUE(image.empty());
        break;
    }

    // A block exchange is 1,026 bytes on the wire, 10 bits each at 115,200 baud (about 89 ms),
    // and the updater starts each block right after the last: on the simulator's wire, from
    // the first verdict to the last, the transfer takes that long per exchange, give or take
    // the updater's turnaround, plus whatever the machine stood still meanwhile.
    const std::vector<std::int64_t> ends = exchange_ends(sim.wire());
    if (c.image != Image::whole || ends.size() < 2) {
        return;
    }
    timed.from_ns = ends.front();
    timed.to_ns = ends.back();
    const std::int64_t took = ends.back() - ends.front();
    const auto wire = static_cast<std::int64_t>(ends.size() - 1) * block_wire_ns;
    const std::int64_t stood_still = stalled_within(stalls.stalls(), ends.front(), ends.back());
    EXPECT_GE(took, wire * 99 / 100) << "faster than the wire: " << took << " ns for " << wire << " ns of wire";
    EXPECT_LE(took, wire * 3 / 2 + 1'000'000'000 + stood_still)
        << time_bound_mark << took << " ns for " << wire << " ns of wire, " << stood_still << " ns of stalls";
    // One exchange, from verdict to verdict, cannot be shorter than its bytes take on the line.
    // A median of a few spans is one scheduling hiccup away from its bound, so only runs of
    // ten exchanges or more are judged.
    if (ends.size() >= 11) {
        const double block_wire_ms = static_cast<double>(block_wire_ns) / 1e6;
        const double median = std::stod(sim.summary().at("block exchange median"));
        EXPECT_GE(median, block_wire_ms * 0.99);
        EXPECT_LE(median, block_wire_ms * 1.5) << time_bound_mark << "block exchange median " << median << " ms";
        std::printf("block exchange median: %.2f ms (wire: %.2f ms)\n", median, block_wire_ms);
    }
}

using CaseRun = void (*)(const E2eCase&, const std::string&, const StallMonitor&, TimedSpan&);

// A case of the table under the rerun rule, counted in the record of its stage.
void run_table_case(const E2eCase& c, const std::string& record, CaseRun run_case)
{
    run_with_reruns(record, c.name, [&](const std::string& scratch, const StallMonitor& stalls, TimedSpan& timed) {
        run_case(c, scratch, stalls, timed);
    });
}

class EndToEnd : public testing::TestWithParam<E2eCase> {};

TEST_P(EndToEnd, RunsAsTheOperatorSeesIt)
{
    const E2eCase& c = GetParam();
    if (const char* reason = skip_reason(c, Platform::linux_terminal, Check::whole_row)) {
        record_case(VELTRIK_E2E_RECORD_DIR, c.name, CaseResult::skipped, false);
        GTEST_SKIP() << reason;
    }
    if (c.entry == Entry::product && !private_dev_available()) {
        record_case(VELTRIK_E2E_RECORD_DIR, c.name, CaseResult::skipped, false);
        SKIP_FOR_LACK_OF_SET_UP() << "needs a private mount namespace (root) to give the updater a /dev/ttyUSB0";
    }
    run_table_case(c, VELTRIK_E2E_RECORD_DIR, run_case);
}

// Under wine; the Windows stage of ./dev test runs these, with its own record of them.
class EndToEndUnderWine : public testing::TestWithParam<E2eCase> {};

TEST_P(EndToEndUnderWine, RunsAsTheOperatorSeesIt)
{
    const E2eCase& c = GetParam();
    if (const char* reason = skip_reason(c, Platform::windows_under_wine, Check::whole_row)) {
        GTEST_SKIP() << reason;
    }
    if (const std::string missing = wine_session_missing(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    run_table_case(c, std::string(VELTRIK_E2E_RECORD_DIR) + "-under-wine", run_case_under_wine);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, testing::ValuesIn(e2e_cases()),
                         [](const testing::TestParamInfo<E2eCase>& param) { return std::string(param.param.name); });
INSTANTIATE_TEST_SUITE_P(Cases, EndToEndUnderWine, testing::ValuesIn(e2e_cases()),
                         [](const testing::TestParamInfo<E2eCase>& param) { return std::string(param.param.name); });

}  // namespace
