// SPDX-License-Identifier: MIT
// The Linux console in a real pseudo-terminal: keys come from the terminal without echo,
// escape sequences are keys without a character, and the terminal is given back as found.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flow/console.h"
#include "flow/endings.h"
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

// What is still queued in the terminal: what the next program to read it would get. Taken
// with the terminal set not to wait for whole lines, and written as hex.
void say_unread_keys()
{
    termios found{};
    tcgetattr(0, &found);
    termios taking = found;
    taking.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    taking.c_cc[VMIN] = 0;
    taking.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &taking);
    std::string hex;
    unsigned char byte = 0;
    while (read(0, &byte, 1) == 1) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        hex += two;
    }
    tcsetattr(0, TCSANOW, &found);
    say(("unread=" + hex + ";").c_str());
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
            say_unread_keys();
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

// The console's key operations, run in the order of `steps`: w waits for a press, p says
// whether one is pending, r reads one and says its character; e and s take the updater's
// exchange-failure and success endings, whose texts end in a key wait, and say their exit
// status.
void run_key_steps(const std::string& steps)
{
    for (const char step : steps) {
        if (step == 'w') {
            wait_for_key_press();
        } else if (step == 'p') {
            say_number("pending", key_pending());
        } else if (step == 'r') {
            say_number("key", read_key());
        } else if (step == 'e') {
            say_number("ending", exchange_failure_ending());
        } else if (step == 's') {
            say_number("ending", success_ending());
        }
    }
}

struct KeyCase {
    const char* name;
    int delay_open_ms;               // keys are typed before the console is opened
    std::string steps;
    std::vector<std::string> typed;  // written to the terminal one after another, 200 ms apart (the
                                     // first at once)
    std::string said;                // what the steps say, in order
    std::string unread;              // what the terminal still holds afterwards, in hex
};

const std::string up = "\x1b[A";
const std::string down = "\x1b[B";
const std::string f1_ss3 = "\x1bOP";
const std::string f5 = "\x1b[15~";
const std::string del = "\x1b[3~";
const std::string failure_text = "\r\nData exchange error.\r\nPress any key to exit.";
const std::string success_text = "\r\nFirmWare update OK.\r\nPress any key to exit.";

const KeyCase key_cases[] = {
    {"pending keys are looked at, sequences passed over", 0, "wpprp", {up + f1_ss3 + f5 + del + "y"},
     "pending=1;pending=1;key=121;pending=0;", ""},
    {"a function key alone is pending but no character", 0, "wpr", {down, "n"}, "pending=1;key=110;", ""},
    {"an overlong sequence is one key without a character", 0, "r", {"\x1b[" + std::string(600, '1') + "~y"},
     "key=121;", ""},
    {"a lone Esc and Ctrl+C are characters", 0, "rr", {"\x1b", "\x03"}, "key=27;key=3;", ""},
    {"Esc followed at once by a character is two presses", 0, "rp" "r", {"\x1bx"}, "key=27;pending=1;key=120;", ""},
    {"keys typed before the start are kept", 300, "r", {"y"}, "key=121;", ""},
    {"keys only looked at stay in the terminal", 0, "wpp", {"ab" + up + "\x03\r"}, "pending=1;pending=1;",
     "61621b5b41030a"},
    {"a read takes one press and leaves the next", 0, "r", {"y" + down + "n"}, "key=121;", "1b5b426e"},
    {"a read after a sequence leaves the next sequence whole", 0, "rp", {down + "q" + f5},
     "key=113;pending=1;", "1b5b31357e"},
    {"a sequence cut short by a control key leaves that key", 0, "r", {"\x1b[1\x03z"}, "key=3;", "7a"},
    {"an ending waits for a key and leaves it", 0, "pep", {"", "x"},
     "pending=0;" + failure_text + "ending=0;pending=1;", "78"},
    {"an ending's key wait ends at once on a key pressed earlier", 300, "e", {"q"}, failure_text + "ending=0;",
     "71"},
    {"a cursor key ends an ending's key wait", 0, "s", {"", down}, success_text + "ending=1;", "1b5b42"},
};

void PrintTo(const KeyCase& c, std::ostream* out)
{
    *out << c.name;
}

class ConsoleKeys : public ConsoleTest, public testing::WithParamInterface<KeyCase> {};

TEST_P(ConsoleKeys, TakesExactlyThePressesItReads)
{
    const KeyCase& c = GetParam();
    const std::string steps = c.steps;
    start([steps] { run_key_steps(steps); }, c.delay_open_ms);
    std::string screen;
    if (c.delay_open_ms == 0) {
        screen = read_screen(child, "ready;", 5000);
    }
    for (std::size_t i = 0; i < c.typed.size(); ++i) {
        if (i > 0) {
            usleep(200'000);
        }
        type_keys(child, c.typed[i]);
    }
    screen += finish();
    // From the console's opening on, the screen holds what the steps say and nothing typed:
    // no echo. (Keys typed before the opening are echoed by the terminal as it was found.)
    const std::size_t ready = screen.find("ready;");
    ASSERT_NE(ready, std::string::npos) << screen;
    EXPECT_EQ(screen.substr(ready + 6), c.said + "unread=" + c.unread + ";done;") << "no echo, nothing else";
}

INSTANTIATE_TEST_SUITE_P(Cases, ConsoleKeys, testing::ValuesIn(key_cases), [](const auto& param) {
    std::string name = param.param.name;
    for (char& ch : name) {
        ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    }
    return name;
});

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
        say_number("same", same_terminal_settings(before, after) ? 1 : 0);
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

TEST_F(ConsoleTest, ReturnToLineStartWaitsForRoomInAFullOutputQueue)
{
    start([] {
        // Fill the terminal's output queue, which the test does not read meanwhile.
        const int flags = fcntl(1, F_GETFL);
        fcntl(1, F_SETFL, flags | O_NONBLOCK);
        const std::string filler(256, '.');
        while (write(1, filler.data(), filler.size()) > 0) {
        }
        fcntl(1, F_SETFL, flags);
        return_to_line_start();
        say("xy");
    });
    usleep(300'000);
    const std::string screen = finish();
    EXPECT_NE(screen.find(".\rxy"), std::string::npos) << "the cursor return was lost";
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
