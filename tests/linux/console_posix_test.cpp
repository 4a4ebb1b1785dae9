// SPDX-License-Identifier: MIT
// The Linux console in a real pseudo-terminal: keys come from the terminal without echo,
// escape sequences are keys without a character, and the terminal is given back as found.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "flow/console.h"
#include "flow/ending_signals.h"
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

// What is still queued in the terminal: what the next program to read it would get.
void say_unread_keys()
{
    say(("unread=" + take_unread_input() + ";").c_str());
}

struct ConsoleTest : ::testing::Test {
    TerminalChild child;
    void TearDown() override { stop(child); }

    // Runs body in a terminal of its own, between console_open and console_close; without a
    // standard input, the console's own descriptor for the terminal may be 0.
    void start(const std::function<void()>& body, int delay_open_ms = 0, bool without_stdin = false)
    {
        child = start_in_terminal([body, delay_open_ms, without_stdin] {
            usleep(static_cast<useconds_t>(delay_open_ms) * 1000u);
            if (without_stdin) {
                close(0);
            }
            console_open();
            say("ready;");
            body();
            console_close();
            if (without_stdin) {
                (void)!open("/dev/tty", O_RDWR | O_NOCTTY);  // descriptor 0 again, for what is left unread
            }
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
    int delay_open_ms;  // keys are typed before the console is opened
    std::string steps;
    std::vector<std::string> typed;  // written to the terminal one after another, 200 ms apart (the
                                     // first at once)
    std::string said;                // what the steps say, in order
    std::string unread;              // what the terminal still holds afterwards, in hex
    bool without_stdin = false;      // standard input closed before the console is opened
};

const std::string up = "\x1b[A";
const std::string down = "\x1b[B";
const std::string f1_ss3 = "\x1bOP";
const std::string f5 = "\x1b[15~";
const std::string del = "\x1b[3~";
const std::string failure_text = "\r\nData exchange error.\r\nPress any key to exit.";
const std::string success_text = "\r\nFirmWare update OK.\r\nPress any key to exit.";

const KeyCase key_cases[] = {
    {.name = "pending keys are looked at, sequences passed over",
     .delay_open_ms = 0,
     .steps = "wpprp",
     .typed = {up + f1_ss3 + f5 + del + "y"},
     .said = "pending=1;pending=1;key=121;pending=0;",
     .unread = ""},
    {.name = "a function key alone is pending but no character",
     .delay_open_ms = 0,
     .steps = "wpr",
     .typed = {down, "n"},
     .said = "pending=1;key=110;",
     .unread = ""},
    // Its rest is read up to the final byte, past parameter (0x30-0x3F) and intermediate
    // (0x20-0x2F) bytes; @ (0x40) is the lowest final byte, ~ (0x7E) the highest.
    {.name = "an overlong sequence is one key without a character",
     .delay_open_ms = 0,
     .steps = "r",
     .typed = {"\x1b[" + std::string(600, '1') + "? @y"},
     .said = "key=121;",
     .unread = ""},
    {.name = "an overlong sequence ending in the highest final byte is one key too",
     .delay_open_ms = 0,
     .steps = "r",
     .typed = {"\x1b[" + std::string(600, '2') + "~y"},
     .said = "key=121;",
     .unread = ""},
    {.name = "an overlong sequence cut short by Backspace (DEL) leaves that key",
     .delay_open_ms = 0,
     .steps = "r",
     .typed = {"\x1b[" + std::string(600, '1') + "\x7f"},
     .said = "key=127;",
     .unread = ""},
    {.name = "Ctrl+S and Ctrl+Q are characters, not flow control",
     .delay_open_ms = 0,
     .steps = "rrr",
     .typed = {"\x13\x11y"},
     .said = "key=19;key=17;key=121;",
     .unread = ""},
    {.name = "a lone Esc and Ctrl+C are characters",
     .delay_open_ms = 0,
     .steps = "rpr",
     .typed = {"\x1b", "\x03"},
     .said = "key=27;pending=0;key=3;",  // the Esc is a key before Ctrl+C comes
     .unread = ""},
    {.name = "Esc followed at once by a character (Ctrl+@, NUL) is two presses",
     .delay_open_ms = 0,
     .steps = "rp"
              "rr",
     .typed = {std::string("\x1b\0", 2), "y"},
     .said = "key=27;pending=1;key=0;key=121;",  // the NUL is handed out once
     .unread = ""},
    {.name = "keys typed before the start are kept",
     .delay_open_ms = 300,
     .steps = "r",
     .typed = {"y"},
     .said = "key=121;",
     .unread = ""},
    {.name = "keys only looked at stay in the terminal",
     .delay_open_ms = 0,
     .steps = "wpp",
     .typed = {"ab" + up + "\x03\r"},
     .said = "pending=1;pending=1;",
     .unread = "61621b5b41030a"},
    {.name = "a read takes one press and leaves the next",
     .delay_open_ms = 0,
     .steps = "r",
     .typed = {"y" + down + "n"},
     .said = "key=121;",
     .unread = "1b5b426e"},
    {.name = "a read after a sequence leaves the next sequence whole",
     .delay_open_ms = 0,
     .steps = "rp",
     .typed = {down + "q" + f5},
     .said = "key=113;pending=1;",
     .unread = "1b5b31357e"},
    {.name = "a sequence cut short by a control key (Ctrl+@, NUL) leaves that key",
     .delay_open_ms = 0,
     .steps = "r",
     .typed = {std::string("\x1b[1\0z", 5)},
     .said = "key=0;",
     .unread = "7a"},
    {.name = "an ending waits for a key and leaves it",
     .delay_open_ms = 0,
     .steps = "pep",
     .typed = {"", "x"},
     .said = "pending=0;" + failure_text + "ending=0;pending=1;",
     .unread = "78"},
    {.name = "an ending's key wait ends at once on a key pressed earlier",
     .delay_open_ms = 300,
     .steps = "e",
     .typed = {"q"},
     .said = failure_text + "ending=0;",
     .unread = "71"},
    {.name = "a cursor key ends an ending's key wait",
     .delay_open_ms = 0,
     .steps = "s",
     .typed = {"", down},
     .said = success_text + "ending=1;",
     .unread = "1b5b42"},
    {.name = "keys come from the terminal when standard input is closed",
     .delay_open_ms = 0,
     .steps = "rp",
     .typed = {"y" + down},
     .said = "key=121;pending=1;",
     .unread = "1b5b42",
     .without_stdin = true},
};

// A case's name as a test's: letters and digits, every other character an underscore.
std::string test_name(const char* text)
{
    std::string name = text;
    for (char& ch : name) {
        ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    }
    return name;
}

void PrintTo(const KeyCase& c, std::ostream* out)
{
    *out << c.name;
}

class ConsoleKeys : public ConsoleTest, public testing::WithParamInterface<KeyCase> {};

TEST_P(ConsoleKeys, TakesExactlyThePressesItReads)
{
    const KeyCase& c = GetParam();
    const std::string steps = c.steps;
    start([steps] { run_key_steps(steps); }, c.delay_open_ms, c.without_stdin);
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

INSTANTIATE_TEST_SUITE_P(Cases, ConsoleKeys, testing::ValuesIn(key_cases),
                         [](const auto& param) { return test_name(param.param.name); });

// The console with standard input open and with it closed, where the console's own
// descriptor for the terminal may be 0.
class ConsoleEitherStandardInput : public ConsoleTest, public testing::WithParamInterface<bool> {
protected:
    bool without_stdin() const { return GetParam(); }

    // Runs body in a terminal of its own, standard input closed first where the case says so.
    void start_bare(const std::function<int()>& body)
    {
        child = start_in_terminal([body, closed = without_stdin()] {
            if (closed) {
                close(0);
            }
            return body();
        });
    }
};

INSTANTIATE_TEST_SUITE_P(StandardInput, ConsoleEitherStandardInput, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& closed) { return closed.param ? "Closed" : "Open"; });

// The settings are read through standard output, the same terminal. During the run a read
// of the terminal returns once it has one byte, with no timer (VMIN 1, VTIME 0), as another
// program that looks at the settings sees.
TEST_P(ConsoleEitherStandardInput, TerminalIsNotEchoingDuringTheRunAndIsGivenBackAsFound)
{
    start_bare([] {
        termios before{};
        termios during{};
        termios after{};
        tcgetattr(1, &before);
        console_open();
        tcgetattr(1, &during);
        console_close();
        tcgetattr(1, &after);
        say_number("echo", (during.c_lflag & ECHO) != 0);
        say_number("canonical", (during.c_lflag & ICANON) != 0);
        say_number("signals", (during.c_lflag & ISIG) != 0);
        say_number("vmin", during.c_cc[VMIN]);
        say_number("vtime", during.c_cc[VTIME]);
        say_number("same", same_terminal_settings(before, after) ? 1 : 0);
        say("done;");
        return 0;
    });
    const std::string screen = finish();
    EXPECT_NE(screen.find("echo=0;canonical=0;signals=0;vmin=1;vtime=0;same=1;"), std::string::npos) << screen;
}

// Once the console is closed, a signal from outside has no terminal to give back: a terminal
// that has the closed one's descriptor number since (0, with standard input closed) keeps
// its settings.
TEST_F(ConsoleTest, SignalAfterTheCloseGivesNothingBack)
{
    std::string other_path;
    const int other = open_device_line(&other_path);
    ASSERT_GE(other, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(other, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(other, TCSANOW, &raw), 0);
    child = start_in_terminal([&other_path] {
        close(0);
        catch_ending_signals();
        console_open();
        console_close();
        if (open(other_path.c_str(), O_RDWR | O_NOCTTY) != 0) {
            return 3;
        }
        say("ready;");
        pause();
        return 0;
    });
    ASSERT_NE(read_screen(child, "ready;", 5000).find("ready;"), std::string::npos);
    kill(child.pid, SIGTERM);
    int status = 0;
    ASSERT_TRUE(wait_for_exit(child, 3000, &status));
    termios after{};
    ASSERT_EQ(tcgetattr(other, &after), 0);
    EXPECT_TRUE(same_terminal_settings(raw, after)) << "the other terminal was given the closed one's settings";
    close(other);
}

// Ended from outside while the terminal is raw, the console gives the terminal back, and the
// signal still ends the run.
TEST_P(ConsoleEitherStandardInput, SignalGivesTheTerminalBack)
{
    start_bare([] {
        catch_ending_signals();
        console_open();
        say("ready;");
        pause();
        return 0;
    });
    read_screen(child, "ready;", 5000);
    termios during{};
    tcgetattr(child.master, &during);
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON), 0u);
    kill(child.pid, SIGTERM);
    int status = 0;
    ASSERT_TRUE(wait_for_exit(child, 3000, &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    termios after{};
    tcgetattr(child.master, &after);
    EXPECT_EQ(after.c_lflag & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON)) << "the terminal left raw";
}

TEST_P(ConsoleEitherStandardInput, ReturnToLineStartMovesTheCursorOnly)
{
    start(
        [] {
            say("abcdef");
            return_to_line_start();
            say("xy");
        },
        0, without_stdin());
    const std::string screen = finish();
    EXPECT_NE(screen.find("abcdef\rxy"), std::string::npos) << screen;
}

// Standard output into a pipe (a log, tee): the move to column 1 is a carriage return in that
// stream, in its place between the texts, and the terminal gets nothing.
TEST_F(ConsoleTest, ReturnToLineStartIsACarriageReturnInAStreamThatIsNoTerminal)
{
    start([] {
        int ends[2];
        if (pipe(ends) != 0) {
            say("no pipe;");
            return;
        }
        const int terminal_out = dup(1);
        dup2(ends[1], 1);
        close(ends[1]);
        console_close();
        console_open();  // it looks at standard output as the updater finds it at the start
        say("Load: 0 %");
        return_to_line_start();
        say("Load: 50 %");
        return_to_line_start();
        dup2(terminal_out, 1);
        close(terminal_out);
        char stream[64] = {};
        const ssize_t got = read(ends[0], stream, sizeof stream - 1);
        close(ends[0]);
        std::string shown;
        for (ssize_t i = 0; i < got; ++i) {
            shown += stream[i] == '\r' ? std::string("<CR>") : std::string(1, stream[i]);
        }
        say(("stream=" + shown + ";").c_str());
    });
    const std::string screen = finish();
    EXPECT_NE(screen.find("ready;stream=Load: 0 %<CR>Load: 50 %<CR>;"), std::string::npos) << screen;
    EXPECT_EQ(screen.find('\r'), std::string::npos) << "the terminal got the move too: " << screen;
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

// Standard output that takes a text in pieces: a pipe of one page, non-blocking (as a shared
// pipe is when another program made it so), with room for one byte. The pipe takes the
// first byte alone, then nothing until it is read; the rest must follow whole and in order.
TEST(ConsoleOutput, TextTakenInPiecesArrivesWholeAndInOrder)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETPIPE_SZ, 4096), 4096);
    ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4095, '.');
    ASSERT_EQ(write(ends[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    // One byte more than a page: the pipe joins the first byte to its last page, and no more.
    std::string text(4097, ' ');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }

    std::string arrived;
    std::thread reader([&arrived, &ends] {
        usleep(100'000);  // long after the first write
        char block[1024];
        ssize_t got = 0;
        while ((got = read(ends[0], block, sizeof block)) > 0) {
            arrived.append(block, static_cast<std::size_t>(got));
        }
    });
    std::fflush(stdout);
    const int standard_output = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    console_write(text.data(), text.size());
    dup2(standard_output, STDOUT_FILENO);  // the pipe's last writer gone: the reader ends
    close(standard_output);
    reader.join();
    close(ends[0]);

    ASSERT_EQ(arrived.size(), filler.size() + text.size());
    const auto differ =
        std::mismatch(text.begin(), text.end(), arrived.begin() + static_cast<std::ptrdiff_t>(filler.size()));
    EXPECT_TRUE(differ.first == text.end())
        << "the text differs from its byte " << differ.first - text.begin() << " on";
}

// A closed terminal sends SIGHUP, which ends the process; started with SIGHUP ignored (as
// under nohup), the terminal gone has no key pending (a transfer goes on) and the waits end.
TEST_F(ConsoleTest, TerminalThatGoesAwayEndsTheWaits)
{
    child = start_in_terminal([] {
        signal(SIGHUP, SIG_IGN);
        console_open();
        say("ready;");
        pollfd hang_up{1, 0, 0};
        poll(&hang_up, 1, 5000);  // until the terminal has hung up
        const bool pending = key_pending();
        const int key = read_key();
        wait_for_key_press();
        console_close();
        return !pending && key == no_keyboard ? 7 : 8;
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
    const bool ended = wait_for_exit(watch, 5000, &status);
    stop(watch);  // one that blocks is ended here
    ASSERT_TRUE(ended) << "a key wait without a terminal must not block";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// From here on, the calls of the system call numbered `call` whose argument `argument` is
// `value` do nothing and return -error, or 0 where error is 0 (as a file whose write takes
// nothing can). False when the filter could not be put in place.
bool refuse_calls(long call, unsigned argument, std::uint32_t value, std::uint32_t error)
{
    const auto argument_low =
        static_cast<std::uint32_t>(offsetof(seccomp_data, args) + argument * sizeof(std::uint64_t));
    sock_filter steps[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, nr))),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_low),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof steps / sizeof steps[0]), steps};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Standard output a pipe whose one page is full, and that does not block.
bool full_pipe_as_output()
{
    int ends[2];
    if (pipe2(ends, O_NONBLOCK) != 0 || fcntl(ends[1], F_SETPIPE_SZ, 4096) < 0 || dup2(ends[1], 1) != 1) {
        return false;
    }
    const std::string filler(4096, '.');
    return write(1, filler.data(), filler.size()) == static_cast<ssize_t>(filler.size());
}

std::size_t open_descriptors()
{
    std::error_code error;
    const auto listing = std::filesystem::directory_iterator("/proc/self/fd", error);
    return static_cast<std::size_t>(std::distance(std::filesystem::begin(listing), std::filesystem::end(listing)));
}

constexpr int body_done = 7;

struct FailingCallCase {
    const char* name;
    std::function<int()> body;  // runs in the terminal's child: body_done when all went right
};

const FailingCallCase failing_call_cases[] = {
    // The last read of the line has left EAGAIN in errno, as it does during a run.
    {"a write of standard output that takes nothing and reports no error ends the text",
     [] {
         if (!refuse_calls(SYS_write, 0, 1, 0)) {
             return 1;
         }
         errno = EAGAIN;
         console_write("text", 4);
         return body_done;
     }},
    // poll refuses a descriptor beyond the limit of open files, which `ulimit -n 0` sets.
    {"a wait for room in a full output that poll refuses ends the text",
     [] {
         const rlimit none{0, 0};
         if (!full_pipe_as_output() || setrlimit(RLIMIT_NOFILE, &none) != 0) {
             return 1;
         }
         console_write("text", 4);
         return body_done;
     }},
    // The terminal hangs up between its opening and the look at its settings.
    {"a terminal whose settings cannot be read is closed again",
     [] {
         const std::size_t before = open_descriptors();
         if (!refuse_calls(SYS_ioctl, 1, TCGETS, EIO)) {
             return 1;
         }
         console_open();
         return open_descriptors() == before ? body_done : 2;
     }},
};

void PrintTo(const FailingCallCase& c, std::ostream* out)
{
    *out << c.name;
}

class ConsoleFailingCall : public ConsoleTest, public testing::WithParamInterface<FailingCallCase> {};

// A call that fails, or takes nothing, leaves the console at once: nothing spins or hangs, and
// no descriptor is left open.
TEST_P(ConsoleFailingCall, EndsTheOperationAndKeepsNothing)
{
    child = start_in_terminal(GetParam().body);
    ASSERT_GT(child.pid, 0);
    int status = 0;
    ASSERT_TRUE(wait_for_exit(child, 5000, &status)) << "no end within 5 s";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), body_done);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConsoleFailingCall, testing::ValuesIn(failing_call_cases),
                         [](const auto& param) { return test_name(param.param.name); });

// The terminal given to another process group while the rest of an escape sequence is awaited:
// the updater's group, which leads the session, is then orphaned, and its read of the next byte
// fails (EIO). That is no keyboard from then on: once the foreground has read that byte, the
// next key read finds none at once rather than waiting for another key.
namespace mid_press {
volatile sig_atomic_t given_away = 0;
pid_t other_group = -1;

// Every millisecond while the ESC is awaited and read: once it is taken, the terminal goes
// to the other group. The waits the signal cuts short begin again, so none ends meanwhile.
void on_alarm(int)
{
    int waiting = 0;
    if (given_away == 0 && ioctl(0, FIONREAD, &waiting) == 0 && waiting == 0) {
        tcsetpgrp(0, other_group);
        given_away = 1;
    }
}
}  // namespace mid_press

TEST_F(ConsoleTest, ATerminalLostInTheMiddleOfAPressIsNoKeyboardFromThenOn)
{
    child = start_in_terminal([] {
        int drain[2];
        int drained[2];
        if (pipe(drain) != 0 || pipe(drained) != 0) {
            return 1;
        }
        // The other group, a shell in the foreground: it reads what the terminal holds when told.
        const pid_t other = fork();
        if (other == 0) {
            setpgid(0, 0);
            char go = 0;
            if (read(drain[0], &go, 1) == 1) {
                fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
                while (read(0, &go, 1) == 1) {
                }
                (void)!write(drained[1], "d", 1);
            }
            _exit(0);
        }
        setpgid(other, other);
        mid_press::other_group = other;
        console_open();
        say("ready;");
        int waiting = 0;
        for (int i = 0; i < 500 && (ioctl(0, FIONREAD, &waiting) != 0 || waiting == 0); ++i) {
            usleep(10'000);
        }
        signal(SIGALRM, mid_press::on_alarm);
        const itimerval every_ms{{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &every_ms, nullptr);
        const int first = read_key();
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        char done = 0;
        if (write(drain[1], "g", 1) != 1 || read(drained[0], &done, 1) != 1) {
            return 2;
        }
        const int second = read_key();
        say_number("key", first);
        say_number("key", second);
        return first == 27 && second == no_keyboard ? body_done : 3;
    });
    ASSERT_GT(child.pid, 0);
    read_screen(child, "ready;", 5000);
    type_keys(child, "\x1b");
    const long long give_up = now_ms() + 5000;
    while (tcgetpgrp(child.master) == child.pid && now_ms() < give_up) {
        usleep(1000);
    }
    ASSERT_NE(tcgetpgrp(child.master), child.pid) << "the terminal was not given away";
    type_keys(child, "[");
    int status = 0;
    ASSERT_TRUE(wait_for_exit(child, 5000, &status)) << "no end within 5 s: " << read_screen(child, "", 100);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), body_done) << read_screen(child, "", 100);
}

}  // namespace
