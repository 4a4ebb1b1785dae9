// SPDX-License-Identifier: MIT
// The built programs as an operator meets them: veltrik-update (in a private /dev whose
// ttyUSB0 is the simulator's line) and veltrik-demo, each in a terminal of its own, against
// veltrik-sim pacing every byte at 115,200 baud. Each case types keys as a user would and
// checks the whole screen, the exit status, the terminal's settings afterwards, what the
// device saw and the image it received. The cases themselves are in cases.cpp.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
#include "tests/support/stall_monitor.h"
#include "tests/support/update_files.h"

#if !defined(VELTRIK_UPDATE_PATH) || !defined(VELTRIK_DEMO_PATH)
#error "VELTRIK_UPDATE_PATH and VELTRIK_DEMO_PATH must name the programs under test"
#endif

namespace {

using namespace std::chrono_literals;

std::string scratch_for(const char* name)
{
    std::string directory = std::string("/tmp/veltrik-e2e-") + name + "-XXXXXX";
    if (mkdtemp(directory.data()) == nullptr) {
        std::abort();
    }
    return directory;
}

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
    blocks.resize((payload + 511) / 512 * 512, 0);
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
        if (end == std::string::npos || end == at || end - at > 2 ||
            text.find_first_not_of("0123456789", at) != end) {
            return false;
        }
        figures.push_back(std::stoi(text.substr(at, end - at)));
        at = end + 2;
    }
    return true;
}

// How late a screen may show a change: a terminal's bytes are timed as they arrive; wine's
// console host draws in its own time and the launcher looks at it every 10 ms, which on a
// busy machine has come to some 50 ms.
constexpr std::int64_t terminal_sight_ms = 0;
constexpr std::int64_t wine_console_sight_ms = 150;

void check_device_side(const E2eCase& c, SimProcess& sim, const std::vector<std::uint8_t>& file,
                       std::int64_t transfer_ms, std::int64_t sight_ms);

// The figure of the last progress row when every block went through.
int last_figure(const E2eCase& c)
{
    const std::uint32_t last_block = (c.payload + 511) / 512 - 1;
    return static_cast<int>(last_block * 512ull * 100 / c.payload);
}

// The case's update file, written to the scratch directory; its bytes.
std::vector<std::uint8_t> write_update_file(const E2eCase& c, const std::string& directory)
{
    const std::vector<std::uint8_t> file = update_file_bytes(c.payload);
    std::ofstream(directory + "/" + update_file_name, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return file;
}

// Types each step's keys once the screen shows its text.
template <typename Session>
void type_steps(const E2eCase& c, Session& session, std::chrono::seconds wait)
{
    std::size_t seen = 0;
    for (const Step& step : c.steps) {
        seen = session.wait_for(step.wait_for, seen, wait);
        ASSERT_NE(seen, std::string::npos) << "never saw \"" << step.wait_for << "\"; screen:\n" << session.screen();
        session.type(step.keys);
    }
}

// How long the screen took from "Erase OK." to the end, or -1 when it shows no such span.
template <typename Session>
std::int64_t transfer_ms(const Session& session, const std::string& end)
{
    const std::size_t erased = session.screen().find("Erase OK.");
    const std::size_t ended = session.screen().rfind(end);
    if (erased == std::string::npos || ended == std::string::npos) {
        return -1;
    }
    return (session.arrival_of(ended) - session.arrival_of(erased)).count();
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

// One run of a case in the scratch directory, with every check.
void run_case(const E2eCase& c, const std::string& directory)
{
    const std::vector<std::uint8_t> file = write_update_file(c, directory);

    SimProcess sim;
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
    if (c.entry == Entry::product) {
        setup.argv = {VELTRIK_UPDATE_PATH};
        setup.private_dev = true;
        setup.device_target = c.device ? sim.device_path() : "";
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
    TerminalSession session;
    ASSERT_TRUE(session.start(setup));

    ASSERT_NO_FATAL_FAILURE(type_steps(c, session, 20s));
    const int status = session.wait_exit(20s);
    const std::string& screen = session.screen();
    EXPECT_EQ(status, c.exit_status) << screen;
    EXPECT_TRUE(same_terminal_settings(session.settings_before(), session.settings_now()))
        << "the terminal was not left as it was found";
    EXPECT_EQ(session.take_unread_keys(), c.unread) << "what the terminal holds for the next program";
    if (c.allocation_free && !setup.environment.empty()) {
        std::ifstream report(allocation_report);
        std::string counted;
        for (std::string line; std::getline(report, line);) {
            counted += line + "\n";
        }
        EXPECT_EQ(counted.substr(0, 2), "0\n") << "heap allocations after the banner: " << counted;
    }

    // The screen: fixed start and end, and between them progress rows counting up from 0.
    ASSERT_GE(screen.size(), c.screen_start.size() + c.screen_end.size()) << screen;
    EXPECT_EQ(screen.substr(0, c.screen_start.size()), c.screen_start);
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

    if (c.device) {
        holder.reset();
        check_device_side(c, sim, file, transfer_ms(session, success_end), terminal_sight_ms);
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
void run_case_under_wine(const E2eCase& c, const std::string& directory)
{
    const std::vector<std::uint8_t> file = write_update_file(c, directory);
    SimProcess sim;
    if (c.device) {
        ASSERT_TRUE(sim.start(directory, c.sim_options)) << "the simulator did not start";
    }
    WineSession session;
    ASSERT_TRUE(session.start(WineSetup{directory, c.device ? sim.device_path() : "", c.line_held}));

    // Wine's first start in a while takes a few seconds more.
    ASSERT_NO_FATAL_FAILURE(type_steps(c, session, 30s));
    const int status = session.wait_exit(60s);
    const std::string& screen = session.screen();
    EXPECT_EQ(status, c.exit_status) << screen;
    EXPECT_EQ(session.input_mode_after(), session.input_mode_before()) << "the console was not left as it was found";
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
        check_device_side(c, sim, file, transfer_ms(session, "FirmWare update OK."), wine_console_sight_ms);
    }
}

// The longest stand-still of the machine that every run survives. The tightest margin of a
// run is that of an echo: its 512 bytes come about 89 ms after the block, and the read that
// waits for them gives up after 300 ms, so a device held for more than 211 ms in the middle
// of an echo ends the run. Beyond 150 ms, ordinary scheduling can make up the rest.
constexpr std::int64_t harmless_stall_ms = 150;
constexpr int runs_at_most = 3;

// A run that fails while the machine stood still (see StallMonitor) is run again, at most
// twice; a failure without a stand-still, or on the last run, counts as it is.
void run_with_reruns(const E2eCase& c, void (*run_case)(const E2eCase&, const std::string&))
{
    for (int run = 1;; ++run) {
        const std::string directory = scratch_for(c.name);
        testing::TestPartResultArray failures;
        std::int64_t stood_still_ms = 0;
        {
            const StallMonitor stalls;
            const testing::ScopedFakeTestPartResultReporter held(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            run_case(c, directory);
            stood_still_ms = stalls.worst_ms();
        }
        if (failures.size() == 0) {
            std::filesystem::remove_all(directory);
            return;
        }
        if (stood_still_ms > harmless_stall_ms && run < runs_at_most) {
            std::printf("run %d failed while the machine stood still for %lld ms; running the case again\n", run,
                        static_cast<long long>(stood_still_ms));
            std::filesystem::remove_all(directory);
            continue;
        }
        for (int i = 0; i < failures.size(); ++i) {
            const testing::TestPartResult& failure = failures.GetTestPartResult(i);
            ADD_FAILURE_AT(failure.file_name() ? failure.file_name() : "", failure.line_number())
                << failure.message();
        }
        std::printf("the machine stood still for at most %lld ms; scratch directory kept: %s\n",
                    static_cast<long long>(stood_still_ms), directory.c_str());
        return;
    }
}

class EndToEnd : public testing::TestWithParam<E2eCase> {};

TEST_P(EndToEnd, RunsAsTheOperatorSeesIt)
{
    const E2eCase& c = GetParam();
    if (const char* reason = skip_reason(c, Platform::linux_terminal, Check::whole_row)) {
        GTEST_SKIP() << reason;
    }
    if (c.entry == Entry::product && !private_dev_available()) {
        GTEST_SKIP() << "needs a private mount namespace (root) to give the updater a /dev/ttyUSB0";
    }
    run_with_reruns(c, run_case);
}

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
    run_with_reruns(c, run_case_under_wine);
}

// What the simulator saw and received, and how long the transfer took on its paced line.
void check_device_side(const E2eCase& c, SimProcess& sim, const std::vector<std::uint8_t>& file,
                       std::int64_t transfer_ms, std::int64_t sight_ms)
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
    // and the updater starts each block right after the last: the transfer takes that long,
    // give or take the scheduling of two processes and how late the screen shows it.
    if (c.image == Image::whole) {
        ASSERT_GE(transfer_ms, 0) << "the screen shows no transfer from the erase to the end";
        const double exchanges = std::stod(sim.summary().at("block exchanges"));
        const double wire_ms = exchanges * 1026 * 10 * 1000 / 115200;
        const auto took = static_cast<double>(transfer_ms);
        const auto sight = static_cast<double>(sight_ms);
        EXPECT_GE(took, wire_ms * 0.95 - sight);
        EXPECT_LE(took, wire_ms * 1.5 + 1000 + sight);
        // One exchange, measured on the simulator's wire from verdict to verdict, cannot be
        // shorter than its bytes take on the line. A median of a few spans is one scheduling
        // hiccup away from its bound, so only runs of ten exchanges or more are judged.
        if (exchanges >= 10) {
            const double block_wire_ms = 1026.0 * 10 * 1000 / 115200;
            const double median = std::stod(sim.summary().at("block exchange median"));
            EXPECT_GE(median, block_wire_ms * 0.99);
            EXPECT_LE(median, block_wire_ms * 1.5);
            std::printf("block exchange median: %.2f ms (wire: %.2f ms)\n", median, block_wire_ms);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, testing::ValuesIn(e2e_cases()),
                         [](const testing::TestParamInfo<E2eCase>& param) { return std::string(param.param.name); });
INSTANTIATE_TEST_SUITE_P(Cases, EndToEndUnderWine, testing::ValuesIn(e2e_cases()),
                         [](const testing::TestParamInfo<E2eCase>& param) { return std::string(param.param.name); });

}  // namespace
