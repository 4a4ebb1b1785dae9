// The Linux console in a real pseudo-terminal: keys come from the terminal without echo,
// escape sequences are keys without a character, and the terminal is given back as found.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "flow/console.h"
#include "tests/linux/pty.h"

namespace {

void say(const char* text)
{
    console_write(text, std::strlen(text));
}

void say_number(const char* label, int value)
{
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%s=%d;", label, value);
    console_write(line, static_cast<std::size_t>(n));
}

struct ConsoleTest : ::testing::Test {
    TerminalChild child;
    void TearDown() override { stop(child); }

    // Runs body in a terminal of its own, between console_open and console_close.
    void start(const std::function<void()>& body, int delay_open_ms = 0)
    {
        child = start_in_terminal([body, delay_open_ms] {
            usleep(static_cast<useconds_t>(delay_open_ms) * 1000u);
            console_open();
            say("ready;");
            body();
            console_close();
            say("done;");
            return 0;
        });
        ASSERT_GT(child.pid, 0);
    }

    std::string finish()
    {
        std::string screen = read_screen(child, "done;", 5000);
        int status = 0;
        EXPECT_TRUE(wait_for_exit(child, 5000, &status));
        EXPECT_TRUE(WIFEXITED(status)) << "ended by a signal";
        return screen;
    }
};

TEST_F(ConsoleTest, PendingKeysArePeekedAndSequencesPassedOver)
{
    start([] {
        wait_for_key_press();
        say_number("pending", key_pending());
        say_number("pending", key_pending());
        say_number("key", read_key());
        say_number("pending", key_pending());
    });
    read_screen(child, "ready;", 5000);
    // Up, F1 (SS3), F5, Delete, then y.
    type_keys(child, "\x1b[A\x1bOP\x1b[15~\x1b[3~y");
    const std::string screen = finish();
    EXPECT_NE(screen.find("pending=1;pending=1;key=121;pending=0;"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("[A"), std::string::npos) << "no echo";
}

TEST_F(ConsoleTest, FunctionKeyAloneIsPendingButNoCharacter)
{
    start([] {
        wait_for_key_press();
        say_number("pending", key_pending());
        say_number("key", read_key());
    });
    read_screen(child, "ready;", 5000);
    type_keys(child, "\x1b[B");
    usleep(200'000);
    type_keys(child, "n");
    const std::string screen = finish();
    EXPECT_NE(screen.find("pending=1;key=110;"), std::string::npos) << screen;
}

TEST_F(ConsoleTest, OverlongSequenceIsOneKeyWithoutACharacter)
{
    start([] { say_number("key", read_key()); });
    read_screen(child, "ready;", 5000);
    type_keys(child, "\x1b[" + std::string(600, '1') + "~y");
    const std::string screen = finish();
    EXPECT_NE(screen.find("key=121;"), std::string::npos) << screen;
}

TEST_F(ConsoleTest, LoneEscAndCtrlCAreCharacters)
{
    start([] {
        say_number("key", read_key());
        say_number("key", read_key());
    });
    read_screen(child, "ready;", 5000);
    type_keys(child, "\x1b");
    usleep(200'000);
    type_keys(child, "\x03");
    const std::string screen = finish();
    EXPECT_NE(screen.find("key=27;key=3;"), std::string::npos) << screen;
}

TEST_F(ConsoleTest, KeysTypedBeforeTheStartAreKept)
{
    start([] { say_number("key", read_key()); }, 300);
    type_keys(child, "y");
    const std::string screen = finish();
    EXPECT_NE(screen.find("key=121;"), std::string::npos) << screen;
}

TEST_F(ConsoleTest, TerminalIsNotEchoingDuringTheRunAndIsGivenBackAsFound)
{
    child = start_in_terminal([] {
        termios before{};
        termios during{};
        termios after{};
        tcgetattr(0, &before);
        console_open();
        tcgetattr(0, &during);
        console_close();
        tcgetattr(0, &after);
        say_number("echo", (during.c_lflag & ECHO) != 0);
        say_number("canonical", (during.c_lflag & ICANON) != 0);
        say_number("signals", (during.c_lflag & ISIG) != 0);
        say_number("same", std::memcmp(&before, &after, sizeof before) == 0);
        say("done;");
        return 0;
    });
    const std::string screen = finish();
    EXPECT_NE(screen.find("echo=0;canonical=0;signals=0;same=1;"), std::string::npos) << screen;
}

TEST_F(ConsoleTest, ReturnToLineStartMovesTheCursorOnly)
{
    start([] {
        say("abcdef");
        return_to_line_start();
        say("xy");
    });
    const std::string screen = finish();
    EXPECT_NE(screen.find("abcdef\rxy"), std::string::npos) << screen;
}

// A closed terminal sends SIGHUP, which ends the process; started with SIGHUP ignored (as
// under nohup), the waits must still end.
TEST_F(ConsoleTest, TerminalThatGoesAwayEndsTheWaits)
{
    child = start_in_terminal([] {
        signal(SIGHUP, SIG_IGN);
        console_open();
        say("ready;");
        const int key = read_key();
        wait_for_key_press();
        console_close();
        return key == no_keyboard ? 7 : 8;
    });
    read_screen(child, "ready;", 5000);
    close(child.master);
    child.master = -1;
    int status = 0;
    ASSERT_TRUE(wait_for_exit(child, 5000, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(ConsoleWithoutTerminal, NoKeyIsPendingAndNothingWaits)
{
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setsid();  // no controlling terminal any more
        console_open();
        const bool pending = key_pending();
        const int key = read_key();
        wait_for_key_press();
        console_close();
        _exit(!pending && key == no_keyboard ? 0 : 1);
    }
    int status = 0;
    TerminalChild watch{pid, -1};
    ASSERT_TRUE(wait_for_exit(watch, 5000, &status)) << "a key wait without a terminal must not block";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
