// SPDX-License-Identifier: MIT
// The built programs as an operator meets them: veltrik-update (in a private /dev whose
// ttyUSB0 is the simulator's line) and veltrik-demo, each in a terminal of its own, against
// veltrik-sim pacing every byte at 115,200 baud. Each case types keys as a user would and
// checks the whole screen, the exit status, the terminal's settings afterwards, what the
// device saw and the image it received.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "image/update_image.h"
#include "tests/e2e/private_dev.h"
#include "tests/e2e/sim_process.h"
#include "tests/e2e/terminal_session.h"
#include "tests/support/setup_skip.h"
#include "tests/support/stall_monitor.h"
#include "tests/support/update_files.h"

#if !defined(VELTRIK_UPDATE_PATH) || !defined(VELTRIK_DEMO_PATH)
#error "VELTRIK_UPDATE_PATH and VELTRIK_DEMO_PATH must name the programs under test"
#endif

namespace {

using namespace std::chrono_literals;

enum class Entry { product, demo };

struct Step {
    std::string wait_for;  // screen text to wait for
    std::string keys;      // then typed
};

// How much of the image the device must hold afterwards.
enum class Image { whole, some_blocks, none };

struct E2eCase {
    const char* name;
    Entry entry;
    bool device;  // a simulator is attached
    std::vector<std::string> sim_options;
    std::uint32_t payload;
    std::vector<Step> steps;
    std::string screen_start;  // exactly these bytes first ...
    std::string screen_end;    // ... and these last, with only progress rows between
    int exit_status;
    Image image;
    std::map<std::string, std::string> summary;  // rows the simulator's summary must show
    std::string unread;        // key presses the program leaves in the terminal, byte for byte
    // The program's heap allocations are counted from its banner on: there must be none.
    bool allocation_free = false;
};

// The screen up to the prompt with the simulator's default versions and an update file
// of version 2.1. The terminal turns every line break into CR LF.
const std::string versions_and_prompt =
    "Update program start. \r\n"
    "Connection OK. \r\n"
    "Bootloader firmware version: 1.4\r\n"
    "New main firmware version: 2.1\r\n"
    "Old main firmware version: 2.0\r\n"
    "Do you want to continue (Y or N)? ";
const std::string confirmed = versions_and_prompt + "Y \r\nErase OK.\r\n";
const std::string not_found =
    "Update program start. \r\n"
    "Device not found! \r\n"
    "\r\n"
    "Data exchange error.\r\n"
    "Press any key to exit.";
const std::string success_end = "\r\nFirmWare update OK.\r\nPress any key to exit.";
const std::string failure_end = "\r\nData exchange error.\r\nPress any key to exit.";
const std::string aborted_end = "\r\nFirmware update terminated by user.";
const std::string prompt = "(Y or N)? ";
const std::string press_any_key = "Press any key to exit.";
const std::string line_bootloader = "115200 baud, 8N1, raw, no flow control";
const std::string line_wake = "1500000 baud, 8N1, raw, no flow control";

const std::vector<Step> update_and_leave{{prompt, "y"}, {press_any_key, " "}};

// Keys typed while the updater looks at the keyboard without reading it (the key wait of the
// last two endings, the key test after each block) are left for whatever reads the terminal
// next; only the answer at the prompt, and the keys it passed over, are taken.
const std::string up = "\x1b[A";
const std::string down = "\x1b[B";
const std::string f5 = "\x1b[15~";

const E2eCase cases[] = {
    {"complete_update", Entry::product, true, {}, 20000, update_and_leave, confirmed, success_end, 1, Image::whole,
     {{"wake frames", "1"}, {"blocks refused", "0"}, {"verdicts FF (echo differs)", "0"}, {"stray bytes", "0"},
      {"line at wake", line_wake}, {"line at version query", line_bootloader}, {"line at erase", line_bootloader},
      {"line at transfer", line_bootloader}},
     " ", true},
    {"complete_update_demo", Entry::demo, true, {}, 5000, update_and_leave, confirmed, success_end, 1, Image::whole,
     {{"blocks refused", "0"}, {"line at transfer", line_bootloader}}, " "},
    // Enter: the terminal turns its CR into a line feed as it arrives, for the shell as well.
    {"ignored_keys_and_the_answer_are_taken_enter_is_left", Entry::product, true, {}, 1024,
     {{prompt, "q" + up + "7y"}, {press_any_key, "\r"}}, confirmed, success_end, 1, Image::whole, {}, "\n"},
    {"payload_of_one_block_and_a_byte", Entry::product, true, {}, 513, {{prompt, "Y"}, {press_any_key, down}},
     confirmed, success_end, 1, Image::whole, {{"block exchanges", "2"}}, down},
    {"device_never_answers_the_wake", Entry::product, true, {"--wake-silent", "3"}, 1000, update_and_leave, confirmed,
     success_end, 1, Image::whole, {{"wake frames", "3"}, {"version queries", "1"}}, " "},
    {"declined_with_n", Entry::product, true, {}, 5000, {{prompt, "n"}}, versions_and_prompt + "N \r\nExit.", "", 0,
     Image::none, {{"version queries", "1"}, {"erase commands", "0"}, {"bytes received", "10"}}, ""},
    {"aborted_with_a_key", Entry::product, true, {}, 60000, {{prompt, "Y"}, {"Load: 5 %", "x"}}, confirmed,
     aborted_end, 0, Image::some_blocks, {{"blocks refused", "0"}}, "x"},
    {"aborted_with_f5", Entry::product, true, {}, 60000, {{prompt, "y"}, {"Load: 3 %", f5}}, confirmed, aborted_end,
     0, Image::some_blocks, {{"blocks refused", "0"}}, f5},
    {"aborted_with_ctrl_c", Entry::product, true, {}, 60000, {{prompt, "y"}, {"Load: 5 %", "\x03"}}, confirmed,
     aborted_end, 0, Image::some_blocks, {{"blocks refused", "0"}}, "\x03"},
    {"aborted_with_ctrl_c_demo", Entry::demo, true, {}, 60000, {{prompt, "y"}, {"Load: 3 %", "\x03"}}, confirmed,
     aborted_end, 0, Image::some_blocks, {}, "\x03"},
    {"second_y_at_the_prompt_aborts_after_the_first_block", Entry::product, true, {}, 60000, {{prompt, "yy"}},
     confirmed, aborted_end, 0, Image::some_blocks, {{"block exchanges", "1"}, {"blocks accepted", "1"}}, "y"},
    {"refused_blocks_are_sent_again", Entry::product, true, {"--refuse", "1,4-5,9"}, 6000, update_and_leave,
     confirmed, success_end, 1, Image::whole, {{"block exchanges", "16"}, {"blocks refused", "4"}}, " "},
    {"twentieth_refusal_ends_the_run", Entry::product, true, {"--refuse", "2-21"}, 20000,
     {{prompt, "y"}, {press_any_key, "q"}}, confirmed, failure_end, 0, Image::some_blocks,
     {{"block exchanges", "21"}, {"blocks accepted", "1"}, {"blocks refused", "20"}}, "q"},
    {"corrupted_echoes_still_accepted", Entry::product, true, {"--bad-echo", "2,6", "--bad-echo-byte", "511"}, 5000,
     update_and_leave, confirmed, success_end, 1, Image::whole,
     {{"verdicts FF (echo differs)", "2"}, {"verdicts 01 (echo equal)", "8"}}, " "},
    {"device_silent_mid_transfer", Entry::product, true, {"--silent-from", "4"}, 10000,
     {{prompt, "y"}, {press_any_key, "\x03"}}, confirmed, failure_end, 0, Image::some_blocks,
     {{"blocks accepted", "3"}, {"block exchanges", "4"}}, "\x03"},
    {"no_device", Entry::product, false, {}, 5000, {{press_any_key, f5}}, not_found, "", 0, Image::none, {}, f5},
    {"no_device_demo", Entry::demo, false, {}, 5000, {{press_any_key, " "}}, not_found, "", 0, Image::none, {}, " "},
};

void PrintTo(const E2eCase& c, std::ostream* out)
{
    *out << c.name;
}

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

void check_device_side(const E2eCase& c, SimProcess& sim, const std::vector<std::uint8_t>& file,
                       const TerminalSession& session);

// One run of a case in the scratch directory, with every check.
void run_case(const E2eCase& c, const std::string& directory)
{
    const std::vector<std::uint8_t> file = update_file_bytes(c.payload);
    std::ofstream(directory + "/" + update_file_name, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

    SimProcess sim;
    if (c.device) {
        ASSERT_TRUE(sim.start(directory, c.sim_options)) << "the simulator did not start";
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

    std::size_t seen = 0;
    for (const Step& step : c.steps) {
        seen = session.wait_for(step.wait_for, seen, 20s);
        ASSERT_NE(seen, std::string::npos) << "never saw \"" << step.wait_for << "\"; screen:\n" << session.screen();
        session.type(step.keys);
    }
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
    const std::uint32_t last_block = (c.payload + 511) / 512 - 1;
    if (c.image == Image::whole && c.payload > 0) {
        ASSERT_FALSE(figures.empty());
        EXPECT_EQ(figures.back(), static_cast<int>(last_block * 512ull * 100 / c.payload));
    }

    if (c.device) {
        check_device_side(c, sim, file, session);
    }
}

// The longest stand-still of the machine that every run survives. The tightest margin of a
// run is that of an echo: its 512 bytes come about 89 ms after the block, and the read that
// waits for them gives up after 300 ms, so a device held for more than 211 ms in the middle
// of an echo ends the run. Beyond 150 ms, ordinary scheduling can make up the rest.
constexpr std::int64_t harmless_stall_ms = 150;
constexpr int runs_at_most = 3;

class EndToEnd : public testing::TestWithParam<E2eCase> {};

// A run that fails while the machine stood still (see StallMonitor) is run again, at most
// twice; a failure without a stand-still, or on the last run, counts as it is.
TEST_P(EndToEnd, RunsAsTheOperatorSeesIt)
{
    const E2eCase& c = GetParam();
    if (c.entry == Entry::product && !private_dev_available()) {
        SKIP_FOR_LACK_OF_SET_UP() << "needs a private mount namespace (root) to give the updater a /dev/ttyUSB0";
    }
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

// What the simulator saw and received, and how long the transfer took on its paced line.
void check_device_side(const E2eCase& c, SimProcess& sim, const std::vector<std::uint8_t>& file,
                       const TerminalSession& session)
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
    // give or take the scheduling of two processes.
    if (c.image == Image::whole) {
        const std::string& screen = session.screen();
        const std::size_t erased = screen.find("Erase OK.");
        const std::size_t ended = screen.rfind(success_end);
        ASSERT_NE(erased, std::string::npos);
        ASSERT_NE(ended, std::string::npos);
        const double exchanges = std::stod(sim.summary().at("block exchanges"));
        const double wire_ms = exchanges * 1026 * 10 * 1000 / 115200;
        const auto took = static_cast<double>((session.arrival_of(ended) - session.arrival_of(erased)).count());
        EXPECT_GE(took, wire_ms * 0.95);
        EXPECT_LE(took, wire_ms * 1.5 + 1000);
        // One exchange, measured on the simulator's wire from verdict to verdict, cannot be
        // shorter than its bytes take on the line. A median of a few spans is one scheduling
        // hiccup away from its bound, so only runs of ten exchanges or more are judged.
        if (exchanges >= 10) {
            const double block_wire_ms = 1026.0 * 10 * 1000 / 115200;
            const double median = std::stod(sim.summary().at("block exchange median"));
            EXPECT_GE(median, block_wire_ms * 0.99);
            EXPECT_LE(median, block_wire_ms * 1.5);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<E2eCase>& param) { return std::string(param.param.name); });

}  // namespace
