// SPDX-License-Identifier: MIT
// The built veltrik-update, run in a terminal of its own as an operator would run it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <glob.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/linux/pty.h"

namespace {

const char* const program = VELTRIK_UPDATE_PATH;

// A directory of its own for each case, below one that is removed when the tests end.
struct ScratchBase {
    std::string path;
    ScratchBase()
    {
        char dir[] = "/tmp/veltrik-program-XXXXXX";
        path = mkdtemp(dir);
    }
    ~ScratchBase() { std::system(("rm -rf '" + path + "'").c_str()); }
};

std::string scratch(const char* name)
{
    static const ScratchBase scratch_base;
    const std::string& base = scratch_base.path;
    const std::string dir = base + "/" + name;
    mkdir(dir.c_str(), 0700);
    return dir;
}

void write_file(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

bool bridge_attached()
{
    glob_t found{};
    const bool any = glob("/dev/ttyUSB*", 0, nullptr, &found) == 0 && found.gl_pathc > 0;
    globfree(&found);
    return any;
}

// Starts the program in dir, in a terminal of its own; stdin_file, if given, replaces the
// terminal as its standard input.
TerminalChild start_program(const std::string& dir, std::vector<std::string> args = {}, const char* stdin_file = nullptr,
                            const std::string& program_path = program)
{
    return start_in_terminal([=] {
        if (chdir(dir.c_str()) != 0) {
            return 120;
        }
        // The terminal's settings as the program finds them, for comparing afterwards.
        termios found{};
        tcgetattr(1, &found);
        if (std::FILE* f = std::fopen("terminal-before", "wb")) {
            std::fwrite(&found, sizeof found, 1, f);
            std::fclose(f);
        }
        if (stdin_file != nullptr) {
            const int fd = open(stdin_file, O_RDONLY);
            dup2(fd, 0);
        }
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        std::vector<char*> argv{const_cast<char*>(program_path.c_str())};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(program_path.c_str(), argv.data());
        return 121;
    });
}

termios settings_before(const std::string& dir)
{
    termios before{};
    std::FILE* saved = std::fopen((dir + "/terminal-before").c_str(), "rb");
    EXPECT_NE(saved, nullptr);
    if (saved != nullptr) {
        EXPECT_EQ(std::fread(&before, sizeof before, 1, saved), 1u);
        std::fclose(saved);
    }
    return before;
}

// The two file endings: a text, one second of pause, exit status 0, the device never opened.
TEST(Program, FileEndingsEndAfterOneSecond)
{
    const std::string empty = scratch("empty");
    const std::string yes = empty + "/answers";
    write_file(yes, {'y', '\n', 'y', '\n'});
    const std::string damaged = scratch("damaged");
    write_file(damaged + "/Veltrik.fwu", {0x01, 0x00, 0xCA, 0xA3});
    // A good update file beside the program is not the one in the working directory.
    const std::string beside = scratch("beside");
    const std::string copy = beside + "/veltrik-update";
    ASSERT_EQ(std::system(("cp '" + std::string(program) + "' '" + copy + "'").c_str()), 0);
    write_file(beside + "/Veltrik.fwu", {0x01, 0x00, 0xA3, 0xCA});

    const std::string missing = "Update program start. \r\nUpdate-file not found.";
    const struct {
        const char* name;
        std::string dir;
        std::vector<std::string> args;
        const char* stdin_file;
        std::string program_path;
        std::string screen;
    } starts[] = {
        {"no update file", empty, {}, nullptr, program, missing},
        {"with arguments", empty, {"--help", "Veltrik.fwu", "-y"}, nullptr, program, missing},
        {"with standard input from a file", empty, {}, yes.c_str(), program, missing},
        {"update file beside the program only", empty, {}, nullptr, copy, missing},
        {"damaged update file", damaged, {}, nullptr, program, "Update program start. \r\nHex-file error."},
    };
    for (const auto& s : starts) {
        SCOPED_TRACE(s.name);
        const long long started = now_ms();
        TerminalChild child = start_program(s.dir, s.args, s.stdin_file, s.program_path);
        const std::string screen = read_screen(child, "", 5000);
        int status = 0;
        ASSERT_TRUE(wait_for_exit(child, 5000, &status));
        const long long took = now_ms() - started;
        stop(child);
        EXPECT_EQ(screen, s.screen);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_GE(took, 1000);
        EXPECT_LT(took, 1800);
    }
}

TEST(Program, NoDeviceWaitsForAKeyWithoutEchoAndRestoresTheTerminal)
{
    if (bridge_attached()) {
        GTEST_SKIP() << "a bridge is attached to this machine";
    }
    const std::string dir = scratch("nodevice");
    write_file(dir + "/Veltrik.fwu", {0x01, 0x00, 0xA3, 0xCA});
    TerminalChild child = start_program(dir);
    const std::string expected = "Update program start. \r\nDevice not found! \r\n\r\nData exchange error.\r\nPress any key to exit.";
    std::string screen = read_screen(child, "exit.", 5000);
    EXPECT_EQ(screen, expected);

    usleep(300'000);
    int status = 0;
    EXPECT_FALSE(wait_for_exit(child, 0, &status)) << "still waiting for a key";
    type_keys(child, "\x03typed");  // Ctrl+C is a key press, not a signal
    screen += read_screen(child, "", 3000);
    ASSERT_TRUE(wait_for_exit(child, 3000, &status));
    termios after{};
    tcgetattr(child.master, &after);
    stop(child);
    const termios before = settings_before(dir);
    EXPECT_EQ(screen, expected) << "nothing typed is echoed";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "terminal settings given back";
}

// Ended from outside (a supervisor, kill, timeout) while the terminal is raw: the terminal is
// given back and the process still ends by the signal.
TEST(Program, SignalFromOutsideGivesTheTerminalBack)
{
    if (bridge_attached()) {
        GTEST_SKIP() << "a bridge is attached to this machine";
    }
    for (const int signal_number : {SIGTERM, SIGHUP, SIGQUIT, SIGINT}) {
        SCOPED_TRACE(strsignal(signal_number));
        const std::string dir = scratch(("signal-" + std::to_string(signal_number)).c_str());
        write_file(dir + "/Veltrik.fwu", {0x01, 0x00, 0xA3, 0xCA});
        TerminalChild child = start_program(dir);
        read_screen(child, "exit.", 5000);
        termios during{};
        tcgetattr(child.master, &during);
        EXPECT_EQ(during.c_lflag & ECHO, 0u) << "the terminal is raw while the updater waits";
        kill(child.pid, signal_number);
        int status = 0;
        ASSERT_TRUE(wait_for_exit(child, 3000, &status));
        termios after{};
        tcgetattr(child.master, &after);
        stop(child);
        const termios before = settings_before(dir);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signal_number);
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "terminal settings given back";
    }
}

}  // namespace
