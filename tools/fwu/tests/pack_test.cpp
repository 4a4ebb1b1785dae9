// SPDX-License-Identifier: MIT
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tools/fwu/tests/fwu_process.h"

namespace {

// Copies the characters one byte each, with no terminating zero, so "123456789" becomes the nine
// bytes 0x31 to 0x39.
Bytes text_bytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The two files that the updater's documentation gives as good update files.
TEST_F(FwuTest, PackReproducesTheWorkedExamplesByteForByte)
{
    struct Case {
        Bytes firmware;
        std::string version;
        Bytes expected;
    };
    // Each expected file is the firmware, then one byte each for major and minor, then the
    // two-byte check value with its high byte first (0xBE60 gives 0xBE, 0x60). Empty firmware
    // gives a file of just those four bytes.
    const Case cases[] = {
        {text_bytes("123456789"),
         "2.7",
         {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x02, 0x07, 0xBE, 0x60}},
        {{}, "1.0", {0x01, 0x00, 0xA3, 0xCA}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        write_file("firmware.bin", c.firmware);
        // --force lets each case overwrite the Veltrik.fwu that the case before it left.
        const FwuResult result = run_fwu({"pack", "firmware.bin", c.version, "--force"});
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file("Veltrik.fwu"), c.expected);
        // With no -o the output is named Veltrik.fwu, and pack leaves nothing else in the
        // directory.
        EXPECT_EQ(listing(), (std::vector<std::string>{"Veltrik.fwu", "firmware.bin"}));
    }
}

TEST_F(FwuTest, PackWritesTheNamedOutputAndReplacesOnlyWhenForced)
{
    write_file("firmware.bin", text_bytes("123456789"));
    // "2.07" reads as version 2.7, which the summary line reports.
    FwuResult result = run_fwu({"pack", "firmware.bin", "2.07", "-o", "release.fwu"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "release.fwu: payload 9 bytes, version 2.7, check value 0xBE60\n");
    const Bytes first = read_file("release.fwu");

    // An existing file stays as it is.
    write_file("firmware.bin", text_bytes("abc"));
    // The --output=NAME form names the same file as -o NAME. Without --force an existing output is
    // refused with exit status 1, and its bytes stay those of the first run.
    result = run_fwu({"pack", "firmware.bin", "1.0", "--output=release.fwu"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "veltrik-fwu: 'release.fwu' already exists; use --force to replace it\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file("release.fwu"), first);

    // -f comes before the positional arguments here, so it is accepted in that place as well.
    result = run_fwu({"pack", "-f", "firmware.bin", "1.0", "-o", "release.fwu"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // Three firmware bytes, version 1.0, then the two check-value bytes.
    const Bytes abc_file{'a', 'b', 'c', 0x01, 0x00, 0x41, 0x3F};
    EXPECT_EQ(read_file("release.fwu"), abc_file);
    struct stat status {};
    ASSERT_EQ(stat(path("release.fwu").c_str(), &status), 0);
    // umask can only be read by setting it, so it is set to 0 and the old mask is put back at
    // once. With a mask of 022 the expected mode is 0644.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask) << "the permissions of any new file";
    EXPECT_EQ(listing(), (std::vector<std::string>{"firmware.bin", "release.fwu"}));
}

// Every refusal names its cause on standard error, writes nothing to standard output, and
// leaves no file behind.
TEST_F(FwuTest, PackRefusesBadArgumentsAndFilesAndWritesNothing)
{
    write_file("firmware.bin", text_bytes("123456789"));
    // 4,999,997 bytes is one more than the largest firmware taken: 4,999,996 plus two version
    // bytes and two check-value bytes makes 5,000,000.
    write_file("too-large.bin", Bytes(4'999'997, 0x5A));
    std::filesystem::create_directory(path("folder"));
    struct Case {
        std::vector<std::string> arguments;
        int exit_status;
        std::string error;
    };
    // Usage errors end with status 2 and problems with files with status 1. Short messages are
    // checked only as a part of standard error.
    const Case cases[] = {
        {{"pack", "firmware.bin", "256.0"},
         2,
         "veltrik-fwu: pack: version '256.0' is not MAJOR.MINOR with both numbers from 0 to 255\n"
         "Try 'veltrik-fwu --help'.\n"},
        {{"pack", "firmware.bin", "1.256"}, 2, "pack: version '1.256' is not MAJOR.MINOR"},
        {{"pack", "firmware.bin", "3"}, 2, "pack: version '3' is not MAJOR.MINOR"},
        {{"pack", "firmware.bin", "1.2.3"}, 2, "pack: version '1.2.3' is not MAJOR.MINOR"},
        {{"pack", "firmware.bin", "-1.0"}, 2, "pack: unknown option '-1.0'"},
        {{"pack", "too-large.bin", "1.0"},
         1,
         "veltrik-fwu: too-large.bin: firmware of 4999997 bytes is too large; the updater takes at most "
         "4999996 bytes of firmware (5000000 with version and check value)\n"},
        {{"pack", "missing.bin", "1.0"}, 1, "veltrik-fwu: missing.bin: cannot open: No such file or directory\n"},
        {{"pack", "folder", "1.0"}, 1, "veltrik-fwu: folder: is a directory\n"},
        {{"pack", "firmware.bin", "1.0", "-o", "no-such-dir/x.fwu"},
         1,
         "veltrik-fwu: cannot create 'no-such-dir/x.fwu': No such file or directory\n"},
        {{"pack", "firmware.bin", "1.0", "-o"}, 2, "pack: -o needs a file name"},
        {{"pack", "firmware.bin"}, 2, "pack: needs FIRMWARE and MAJOR.MINOR"},
        {{"pack", "firmware.bin", "1.0", "extra"}, 2, "pack: unexpected argument 'extra'"},
        {{"pack", "firmware.bin", "1.0", "--quiet"}, 2, "pack: unknown option '--quiet'"},
        {{"unpack"}, 2, "veltrik-fwu: unknown command 'unpack'\n"},
        {{}, 2, "veltrik-fwu: needs a command: pack or info\n"},
    };
    for (const Case& c : cases) {
        // The last argument tells the cases apart in a failure report, and "(none)" labels the
        // call with no arguments.
        SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.back());
        const FwuResult result = run_fwu(c.arguments);
        EXPECT_EQ(result.exit_status, c.exit_status);
        // A substring match, so each case only needs to give the part of the message that
        // identifies it.
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
        // The listing is checked after every case, so any refusal that leaves an output or partial
        // file fails here.
        EXPECT_EQ(listing(), (std::vector<std::string>{"firmware.bin", "folder", "too-large.bin"}));
    }
}

// Firmware that turns out too large only while it is read (here through a pipe, which has no
// size to look at beforehand) is refused, and the partly written output is removed.
TEST_F(FwuTest, PackFromAPipeRefusesFirmwareThatGrowsTooLarge)
{
    // A FIFO reports no size, so the size limit can only be applied while the firmware is being
    // read.
    ASSERT_EQ(mkfifo(path("firmware.bin").c_str(), 0600), 0);
    // The writer runs on its own thread because pack must be reading the FIFO at the same time as
    // it is written.
    std::thread writer([this] {
        const int fifo = open_pipe_writer(path("firmware.bin"));
        const Bytes bytes(4'999'997, 0x5A);
        std::size_t done = 0;
        // The loop stops at the first write that fails or writes nothing, so the thread can end
        // and be joined.
        while (fifo >= 0 && done < bytes.size()) {
            const ssize_t n = write(fifo, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        close(fifo);
    });
    const FwuResult result = run_fwu({"pack", "firmware.bin", "1.0"});
    writer.join();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err,
              "veltrik-fwu: firmware.bin: firmware of more than 4999996 bytes is too large; the updater "
              "takes at most 4999996 bytes of firmware (5000000 with version and check value)\n");
    // Only the FIFO remains, so the output written before the limit was passed has been removed.
    EXPECT_EQ(listing(), std::vector<std::string>{"firmware.bin"});
}

// Checks every 10 ms, up to 500 times (about five seconds), and returns true as soon as a name
// starting with "Veltrik.fwu.partial-" shows up in the directory.
bool wait_for_partial_output(const std::filesystem::path& directory)
{
    for (int tries = 0; tries < 500; ++tries) {
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            if (entry.path().filename().string().starts_with("Veltrik.fwu.partial-")) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Interrupted halfway through the firmware, pack leaves neither its partial output nor a
// changed output file, and ends by the signal as the shell expects.
TEST_F(FwuTest, InterruptedPackLeavesNoOutput)
{
    struct Case {
        int signal_number;
        bool output_exists;
    };
    // Three signals with no existing output, then SIGINT again while an earlier output exists and
    // --force would replace it.
    const Case cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGINT, true}};
    // The file that pack makes from empty firmware and version 1.0, as in the first test.
    const Bytes old_output{0x01, 0x00, 0xA3, 0xCA};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "signal " << c.signal_number << (c.output_exists ? ", replacing" : ""));
        // Each case starts from a fresh FIFO and only the output the case needs, since the case
        // before it may have left either.
        std::filesystem::remove(path("Veltrik.fwu"));
        if (c.output_exists) {
            write_file("Veltrik.fwu", old_output);
        }
        std::filesystem::remove(path("firmware.bin"));
        ASSERT_EQ(mkfifo(path("firmware.bin").c_str(), 0600), 0);

        const pid_t pid = start_fwu({"pack", "firmware.bin", "1.0", "--force"});
        const int firmware = open_pipe_writer(path("firmware.bin"));
        const char half[] = "half of the firmware";
        // sizeof half also counts the terminating zero, so 21 bytes are written.
        const bool written = firmware >= 0 && write(firmware, half, sizeof half) == sizeof half;
        // The signal is sent only after the partial output exists, so it lands while pack is
        // partway through.
        const bool partial = written && wait_for_partial_output(directory_);
        kill(pid, c.signal_number);
        int status = 0;
        // The child is reaped before any ASSERT can leave the test. The write end stays open until
        // then, so pack is still reading when the signal comes and cannot finish on end of file.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(firmware);
        ASSERT_TRUE(partial) << "pack never began its output";

        // The exit status must show death by the same signal, not an ordinary exit.
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.signal_number);
        if (c.output_exists) {
            EXPECT_EQ(listing(), (std::vector<std::string>{"Veltrik.fwu", "firmware.bin"}));
            EXPECT_EQ(read_file("Veltrik.fwu"), old_output);
        } else {
            EXPECT_EQ(listing(), std::vector<std::string>{"firmware.bin"});
        }
    }
}

// Started with hang-ups ignored (nohup), pack carries on through one.
TEST_F(FwuTest, PackIgnoringHangUpsFinishesThroughOne)
{
    ASSERT_EQ(mkfifo(path("firmware.bin").c_str(), 0600), 0);
    // The second argument starts pack with hang-ups ignored.
    const pid_t pid = start_fwu({"pack", "firmware.bin", "1.0"}, true);
    const int firmware = open_pipe_writer(path("firmware.bin"));
    const bool first_half = firmware >= 0 && write(firmware, "1234", 4) == 4;
    const bool partial = first_half && wait_for_partial_output(directory_);
    // The hang-up arrives between the two halves of the firmware, while the partial output exists.
    kill(pid, SIGHUP);
    const bool second_half = firmware >= 0 && write(firmware, "56789", 5) == 5;
    close(firmware);
    // Waiting before the ASSERT means the child is always reaped.
    const FwuResult result = wait_fwu(pid);
    ASSERT_TRUE(partial && second_half);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // The firmware and version bytes only. The check value is covered just by the size of 13
    // bytes.
    const Bytes expected{0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x01, 0x00};
    const Bytes file = read_file("Veltrik.fwu");
    ASSERT_EQ(file.size(), 13u);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.begin()));
    EXPECT_EQ(listing(), (std::vector<std::string>{"Veltrik.fwu", "firmware.bin"}));
}

TEST_F(FwuTest, HelpGoesToStandardOutput)
{
    // Help is asked for both before a command and after one, in long and short form.
    const std::vector<std::string> cases[] = {{"--help"}, {"-h"}, {"pack", "--help"}, {"info", "-h"}};
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments.back());
        const FwuResult result = run_fwu(arguments);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_TRUE(result.out.starts_with("usage: veltrik-fwu ")) << result.out;
        EXPECT_EQ(result.err, "");
    }
}

}  // namespace
