// SPDX-License-Identifier: MIT
// A line that another program holds is not the updater's: the real veltrik-update, as
// root, against a simulated device whose line is already taken, by a first updater in the
// middle of its run or by a program that put the line in exclusive mode. The updater that
// comes second must end with "Device not found!" and leave the device's line untouched.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "image/update_image.h"
#include "tests/e2e/private_dev.h"
#include "tests/e2e/sim_process.h"
#include "tests/e2e/terminal_session.h"
#include "tests/support/stall_monitor.h"
#include "tests/support/update_files.h"

namespace {

using namespace std::chrono_literals;

const std::string not_found =
    "Update program start. \r\n"
    "Device not found! \r\n"
    "\r\n"
    "Data exchange error.\r\n"
    "Press any key to exit.";
const std::string prompt = "(Y or N)? ";
const std::string success_end = "\r\nFirmWare update OK.\r\nPress any key to exit.";
const std::string line_wake = "1500000 baud, 8N1, raw, no flow control";
const std::string line_bootloader = "115200 baud, 8N1, raw, no flow control";

constexpr std::uint32_t payload = 2000;
constexpr std::uint32_t blocks = (payload + 511) / 512;

// A directory of its own for one updater, holding the update file; returns its path.
std::string updater_directory(const std::string& parent, const char* name, const std::vector<std::uint8_t>& file)
{
    const std::string directory = parent + "/" + name;
    std::filesystem::create_directory(directory);
    std::ofstream(directory + "/" + update_file_name, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return directory;
}

// The updater run second on a line already taken: the not-found ending, byte for byte,
// then exit status 0 after a key.
void expect_refused(const std::string& directory, const std::string& device)
{
    TerminalSession second;
    ASSERT_TRUE(second.start({{VELTRIK_UPDATE_PATH}, directory, true, device, {}}));
    const std::size_t ended = second.wait_for("Press any key to exit.", 0, 20s);
    ASSERT_NE(ended, std::string::npos) << second.screen();
    second.type(" ");
    EXPECT_EQ(second.wait_exit(20s), 0);
    EXPECT_EQ(second.screen(), not_found);
}

// Runs a case again when it failed while the machine stood still (see StallMonitor), at
// most twice, as the other end-to-end cases do; any other failure counts as it is.
void run_forgiving_stalls(const char* name, const std::function<void(const std::string&)>& body)
{
    for (int run = 1;; ++run) {
        std::string directory = std::string("/tmp/veltrik-e2e-") + name + "-XXXXXX";
        ASSERT_NE(mkdtemp(directory.data()), nullptr);
        testing::TestPartResultArray failures;
        std::int64_t stood_still_ms = 0;
        {
            const StallMonitor stalls;
            const testing::ScopedFakeTestPartResultReporter held(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            body(directory);
            stood_still_ms = stalls.worst_ms();
        }
        if (failures.size() == 0) {
            std::filesystem::remove_all(directory);
            return;
        }
        if (stood_still_ms > 150 && run < 3) {
            std::printf("run %d failed while the machine stood still for %lld ms; running it again\n", run,
                        static_cast<long long>(stood_still_ms));
            std::filesystem::remove_all(directory);
            continue;
        }
        for (int i = 0; i < failures.size(); ++i) {
            const testing::TestPartResult& failure = failures.GetTestPartResult(i);
            ADD_FAILURE_AT(failure.file_name() ? failure.file_name() : "", failure.line_number())
                << failure.message();
        }
        std::printf("scratch directory kept: %s\n", directory.c_str());
        return;
    }
}

class LineInUse : public testing::Test {
protected:
    void SetUp() override
    {
        if (!private_dev_available()) {
            GTEST_SKIP() << "needs a private mount namespace (root) to give the updater a /dev/ttyUSB0";
        }
        if (geteuid() != 0) {
            GTEST_SKIP() << "shows what holds as root, where exclusive mode alone does not stop an open";
        }
    }
};

// Two updaters started by root on one line: the second finds the first's lock, sends
// nothing and changes nothing, and the first completes as if alone.
TEST_F(LineInUse, SecondUpdaterAsRootIsRefusedAndTheFirstCompletesUntouched)
{
    run_forgiving_stalls("two-updaters", [](const std::string& scratch) {
        const std::vector<std::uint8_t> file = make_update_file(sample_payload(payload, 777), 2, 1);
        SimProcess sim;
        ASSERT_TRUE(sim.start(scratch, {}));
        TerminalSession first;
        ASSERT_TRUE(first.start({{VELTRIK_UPDATE_PATH}, updater_directory(scratch, "first", file), true,
                                 sim.device_path(), {}}));
        std::size_t seen = first.wait_for(prompt, 0, 20s);
        ASSERT_NE(seen, std::string::npos) << first.screen();

        expect_refused(updater_directory(scratch, "second", file), sim.device_path());

        first.type("y");
        seen = first.wait_for("Press any key to exit.", seen, 20s);
        ASSERT_NE(seen, std::string::npos) << first.screen();
        first.type(" ");
        EXPECT_EQ(first.wait_exit(20s), 1);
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
        sent.resize(blocks * 512, 0);
        EXPECT_TRUE(sim.image() == sent) << "received " << sim.image().size() << " bytes";
    });
}

// A program that holds the line in exclusive mode without a lock (a terminal program, say)
// keeps it for itself, against root too.
TEST_F(LineInUse, LineInExclusiveModeIsRefused)
{
    run_forgiving_stalls("exclusive-line", [](const std::string& scratch) {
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

}  // namespace
