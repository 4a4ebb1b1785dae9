// The built veltrik-update, run in a terminal of its own as an operator would run it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <glob.h>
#include <stdlib.h>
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
TerminalChild start_program(const std::string& dir, std::vector<std::string> args = {}, const char* stdin_file = nullptr)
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
        std::vector<char*> argv{const_cast<char*>(program)};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(program, argv.data());
        return 121;
    });
}

TEST(Program, NoUpdateFileEndsAfterOneSecond)
{
    const std::string dir = scratch("empty");
    const std::string yes = dir + "/answers";
    write_file(yes, {'y', '\n', 'y', '\n'});
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* stdin_file;
    } starts[] = {
        {"plain", {}, nullptr},
        {"with arguments", {"--help", "Veltrik.fwu", "-y"}, nullptr},
        {"with standard input from a file", {}, yes.c_str()},
    };
    for (const auto& s : starts) {
        SCOPED_TRACE(s.name);
        const long long started = now_ms();
        TerminalChild child = start_program(dir, s.args, s.stdin_file);
        const std::string screen = read_screen(child, "", 5000);
        int status = 0;
        ASSERT_TRUE(wait_for_exit(child, 5000, &status));
        const long long took = now_ms() - started;
        stop(child);
        EXPECT_EQ(screen, "Update program start. \r\nUpdate-file not found.");
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_GE(took, 1000);
        EXPECT_LT(took, 1800);
    }
}

TEST(Program, DamagedUpdateFile)
{
    const std::string dir = scratch("damaged");
    write_file(dir + "/Veltrik.fwu", {0x01, 0x00, 0xCA, 0xA3});
    TerminalChild child = start_program(dir);
    const std::string screen = read_screen(child, "", 5000);
    int status = 0;
    ASSERT_TRUE(wait_for_exit(child, 5000, &status));
    stop(child);
    EXPECT_EQ(screen, "Update program start. \r\nHex-file error.");
    EXPECT_EQ(WEXITSTATUS(status), 0);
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
    termios before{};
    std::FILE* saved = std::fopen((dir + "/terminal-before").c_str(), "rb");
    ASSERT_NE(saved, nullptr);
    ASSERT_EQ(std::fread(&before, sizeof before, 1, saved), 1u);
    std::fclose(saved);
    EXPECT_EQ(screen, expected) << "nothing typed is echoed";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "terminal settings given back";
}

}  // namespace
