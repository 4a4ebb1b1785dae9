// SPDX-License-Identifier: MIT
// The built veltrik-update, run in a terminal of its own as an operator would run it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/private_dev.h"
#include "tests/linux/pty.h"
#include "tests/support/reruns/stall_monitor.h"
#include "tests/support/setup_skip.h"
#include "tests/support/update_files.h"
#include "tools/sim/bootloader_model.h"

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
    ~ScratchBase()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

std::string scratch(const char* name)
{
    static const ScratchBase scratch_base;
    const std::string& base = scratch_base.path;
    std::string dir = base + "/" + name;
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

// A device on a pseudo-terminal, played by the bootloader model in a thread of the test. The
// updater finds it as /dev/ttyUSB0 in a private mount namespace (see start_program).
class PtyDevice {
public:
    explicit PtyDevice(BootloaderBehaviour behaviour = {})
        : model_(std::move(behaviour),
                 [this](const std::uint8_t* bytes, std::size_t count, std::uint32_t) { reply(bytes, count); })
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            path_ = ptsname(master_);
            // Held open here, so that the line does not hang up between the updater's opens,
            // and raw, so that nothing the updater sends comes back before it sets the line.
            held_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            termios raw{};
            tcgetattr(held_, &raw);
            cfmakeraw(&raw);
            tcsetattr(held_, TCSANOW, &raw);
        }
        serving_ = std::thread([this] { serve(); });
    }
    ~PtyDevice()
    {
        stop_ = true;
        serving_.join();
        close(held_);
        close(master_);
    }
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    const std::string& path() const { return path_; }
    // The line as the device's side holds it open.
    int line() const { return held_; }
    BootloaderRecord record()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return model_.record();
    }
    // The next `passed` replies go out; those after them are held back until release_replies,
    // as a device that takes its time over a command.
    void hold_replies_after(std::size_t passed)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        holding_ = true;
        replies_to_pass_ = passed;
    }
    void release_replies()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        holding_ = false;
        (void)!write(master_, held_replies_.data(), held_replies_.size());
        held_replies_.clear();
    }

private:
    // A reply of the model, sent or held back; called with mutex_ held.
    void reply(const std::uint8_t* bytes, std::size_t count)
    {
        if (holding_ && replies_to_pass_ == 0) {
            held_replies_.insert(held_replies_.end(), bytes, bytes + count);
            return;
        }
        if (holding_) {
            --replies_to_pass_;
        }
        (void)!write(master_, bytes, count);
    }

    // Answers at once: what the model asks to wait for is left out. A device keeps its pace
    // whatever else the machine does, so the thread runs at a raised priority where the test
    // may raise it (as root).
    void serve()
    {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10);
        while (!stop_) {
            pollfd watch{master_, POLLIN, 0};
            if (poll(&watch, 1, 20) <= 0) {
                continue;
            }
            std::uint8_t bytes[4096];
            const ssize_t got = read(master_, bytes, sizeof bytes);
            if (got <= 0) {
                usleep(5000);
                continue;
            }
            const std::lock_guard<std::mutex> lock(mutex_);
            model_.receive(bytes, static_cast<std::size_t>(got));
        }
    }

    int master_ = -1;
    int held_ = -1;
    std::string path_;
    std::mutex mutex_;
    bool holding_ = false;
    std::size_t replies_to_pass_ = 0;
    std::vector<std::uint8_t> held_replies_;
    BootloaderModel model_;
    std::atomic<bool> stop_{false};
    std::thread serving_;
};

// Starts the program in dir, in a terminal of its own; stdin_file, if given, replaces the
// terminal as its standard input; device, if given, is the program's /dev/ttyUSB0, in a
// private mount namespace.
TerminalChild start_program(const std::string& dir, const std::vector<std::string>& args = {},
                            const char* stdin_file = nullptr, const std::string& program_path = program,
                            const std::string& device = {})
{
    return start_in_terminal([=] {
        if (!device.empty() && !enter_private_dev(dir + "/staging", device)) {
            return 122;
        }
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

// Starts the updater in dir with no controlling terminal, as a supervisor or a script starts
// it: its output into dir/output, standard input the file at input ("" for closed), the
// device's line as its /dev/ttyUSB0 and locks ("" for none) as its lock directory. Returns
// once the device has seen its first wake frame, or 5 s have passed.
TerminalChild start_without_terminal(const std::string& dir, PtyDevice& device, const std::string& locks,
                                     const std::string& input)
{
    const std::string output_path = dir + "/output";
    const pid_t child = fork();
    if (child == 0) {
        setsid();  // no controlling terminal
        default_ending_signals();
        const int output = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (output < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0 || close(output) != 0) {
            _exit(122);
        }
        const int in = input.empty() ? -1 : open(input.c_str(), O_RDONLY);
        const bool input_set = input.empty() ? close(0) == 0 : in >= 0 && dup2(in, 0) == 0 && close(in) == 0;
        if (!input_set || !enter_private_dev(dir + "/staging", device.path(), locks) || chdir(dir.c_str()) != 0) {
            _exit(122);
        }
        execl(program, program, nullptr);
        _exit(121);
    }
    const long long give_up = now_ms() + 5000;
    while (child > 0 && device.record().wake_frames == 0 && now_ms() < give_up) {
        usleep(10'000);
    }
    return TerminalChild{child, -1};
}

// In a child process: becomes the updater in dir, its output into dir/output where
// output_to_file says so, the line as its /dev/ttyUSB0 and locks as its lock directory.
[[noreturn]] void exec_updater(const std::string& dir, const std::string& line, const std::string& locks,
                               bool output_to_file)
{
    if (output_to_file) {
        const int output = open((dir + "/output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (output < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0 || close(output) != 0) {
            _exit(122);
        }
    }
    if (!enter_private_dev(dir + "/staging", line, locks) || chdir(dir.c_str()) != 0) {
        _exit(122);
    }
    execl(program, program, nullptr);
    _exit(121);
}

// Starts the updater as nohup leaves it: in a terminal of its own, which is its controlling
// terminal and its standard input, with SIGHUP ignored and its output into dir/output; the
// device's line as its /dev/ttyUSB0 and locks as its lock directory.
TerminalChild start_with_hang_up_ignored(const std::string& dir, PtyDevice& device, const std::string& locks)
{
    const std::string& line = device.path();
    return start_in_terminal([=]() -> int {
        signal(SIGHUP, SIG_IGN);
        exec_updater(dir, line, locks, true);
    });
}

// Writes to the terminal (descriptor 1) what is left unread in it, in hex, and whether its
// settings are those found: "unread=HEX;same=1;".
void report_terminal(const termios& found)
{
    termios now{};
    tcgetattr(0, &now);
    const std::string report =
        "unread=" + take_unread_input() + (same_terminal_settings(found, now) ? ";same=1;" : ";same=0;");
    (void)!write(1, report.data(), report.size());
}

// How a shell, or what else started the updater, leaves it apart from its terminal's
// foreground.
enum class Apart {
    ttin_ignored,  // a background job with SIGTTIN and SIGTTOU ignored
    orphaned,      // a background group with no parent in the session to stop and resume it
    setsid,        // a session of its own with no controlling terminal, its standard streams
                   // still on the terminal (setsid from a shell)
};

// Starts the updater in dir, apart from the foreground of a terminal of its own that a
// stand-in for the shell holds: its output into dir/output (with setsid, to the terminal), the
// device's line as its /dev/ttyUSB0 and locks as its lock directory. The stand-in first turns
// the terminal's echo off and writes "ready;"; with setsid it starts the updater only once
// the terminal holds a line typed. Once the updater has ended, it reports the terminal (see
// report_terminal). The child's exit status is the updater's.
TerminalChild start_apart(const std::string& dir, PtyDevice& device, const std::string& locks, Apart how)
{
    const std::string& line = device.path();
    return start_in_terminal([=]() -> int {
        termios found{};
        tcgetattr(0, &found);
        found.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(0, TCSANOW, &found);
        (void)!write(1, "ready;", 6);
        if (how == Apart::orphaned) {
            // This process becomes the updater. It leads the session, and its parent, the test,
            // is in another one, so its group is orphaned; the stand-in takes the foreground.
            const pid_t updater = getpid();
            const pid_t shell = fork();
            if (shell == 0) {
                setpgid(0, 0);
                signal(SIGHUP, SIG_IGN);  // sent to the foreground group as the session's leader ends
                while (getppid() == updater) {
                    usleep(10'000);
                }
                report_terminal(found);
                _exit(0);
            }
            setpgid(shell, shell);
            tcsetpgrp(0, shell);
            exec_updater(dir, line, locks, true);
        }
        if (how == Apart::setsid) {
            int waiting = 0;
            for (int i = 0; i < 1000 && (ioctl(0, FIONREAD, &waiting) != 0 || waiting == 0); ++i) {
                usleep(10'000);
            }
        }
        // This process, the session's leader, is the shell, and the updater its child.
        const pid_t updater = fork();
        if (updater == 0) {
            if (how == Apart::setsid) {
                setsid();
            } else {
                setpgid(0, 0);
                signal(SIGTTIN, SIG_IGN);
                signal(SIGTTOU, SIG_IGN);
            }
            exec_updater(dir, line, locks, how != Apart::setsid);
        }
        if (how != Apart::setsid) {
            setpgid(updater, updater);
        }
        int status = 0;
        waitpid(updater, &status, 0);
        report_terminal(found);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    });
}

std::string file_text(const std::string& path)
{
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

// Waits up to timeout_ms for the file at path to hold `text`.
bool wait_for_file_text(const std::string& path, const std::string& text, int timeout_ms)
{
    const long long give_up = now_ms() + timeout_ms;
    while (file_text(path).find(text) == std::string::npos) {
        if (now_ms() >= give_up) {
            return false;
        }
        usleep(10'000);
    }
    return true;
}

// The processes of a session, from /proc, each with the CPU time, user and system, that it has
// used, in ms.
std::vector<std::pair<pid_t, long long>> session_processes(pid_t session)
{
    std::vector<std::pair<pid_t, long long>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string field;
        std::getline(stat, field, ')');  // the pid and the name, which may hold blanks
        long long values[16] = {};       // from field 3, the state, on
        for (int i = 3; i <= 15 && stat >> field; ++i) {
            values[i] = i == 3 ? 0 : std::strtoll(field.c_str(), nullptr, 10);
        }
        if (stat && values[6] == session) {
            found.emplace_back(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)),
                               (values[14] + values[15]) * 1000 / sysconf(_SC_CLK_TCK));
        }
    }
    return found;
}

long long cpu_time_ms(const std::vector<std::pair<pid_t, long long>>& processes)
{
    long long sum = 0;
    for (const auto& p : processes) {
        sum += p.second;
    }
    return sum;
}

// Waits up to timeout_ms for the child to end. When it has not, every process of its session
// is ended, and the failure says how much CPU time they used in a further second: nearly all
// of it where one spins.
testing::AssertionResult ends_within(TerminalChild& child, int timeout_ms, int* status)
{
    if (wait_for_exit(child, timeout_ms, status)) {
        return testing::AssertionSuccess();
    }
    const long long before = cpu_time_ms(session_processes(child.pid));
    usleep(1'000'000);
    const std::vector<std::pair<pid_t, long long>> left = session_processes(child.pid);
    for (const auto& p : left) {
        kill(p.first, SIGKILL);
    }
    stop(child);
    return testing::AssertionFailure() << "no end within " << timeout_ms
                                       << " ms; in the second after, its session used " << cpu_time_ms(left) - before
                                       << " ms of CPU time";
}

// The two file endings: a text, shown at once, then one second of pause, exit status 0, the
// device never opened.
TEST(Program, FileEndingsShowTheirTextThenEndAfterOneSecond)
{
    const std::string empty = scratch("empty");
    const std::string damaged = scratch("damaged");
    write_file(damaged + "/Veltrik.fwu", {0x01, 0x00, 0xCA, 0xA3});
    // A good update file beside the program is not the one in the working directory.
    const std::string beside = scratch("beside");
    const std::string copy = beside + "/veltrik-update";
    ASSERT_TRUE(std::filesystem::copy_file(program, copy));
    write_file(beside + "/Veltrik.fwu", {0x01, 0x00, 0xA3, 0xCA});
    // Only a regular file is an update file: a FIFO would keep its open waiting for a writer,
    // and a terminal its read waiting for typing. A directory opens, and reads nothing.
    const std::string fifo = scratch("fifo");
    ASSERT_EQ(mkfifo((fifo + "/Veltrik.fwu").c_str(), 0600), 0);
    const std::string terminal = scratch("terminal");
    ASSERT_EQ(symlink("/dev/tty", (terminal + "/Veltrik.fwu").c_str()), 0);
    const std::string directory = scratch("directory");
    ASSERT_EQ(mkdir((directory + "/Veltrik.fwu").c_str(), 0700), 0);

    const std::string missing = "Update program start. \r\nUpdate-file not found.";
    const std::string damaged_screen = "Update program start. \r\nHex-file error.";
    const struct {
        const char* name;
        std::string dir;
        std::string program_path;
        std::string screen;
    } starts[] = {
        {"no update file", empty, program, missing},
        {"update file beside the program only", empty, copy, missing},
        {"damaged update file", damaged, program, damaged_screen},
        {"a FIFO named Veltrik.fwu", fifo, program, missing},
        {"a symlink named Veltrik.fwu to the terminal", terminal, program, missing},
        {"a directory named Veltrik.fwu", directory, program, damaged_screen},
    };
    for (const auto& s : starts) {
        SCOPED_TRACE(s.name);
        const StallMonitor stalls;
        const long long started = now_ms();
        TerminalChild child = start_program(s.dir, {}, nullptr, s.program_path);
        std::string screen = read_screen(child, s.screen, 5000);
        const long long shown = now_ms();
        screen += read_screen(child, "", 5000);
        int status = 0;
        const bool exited = wait_for_exit(child, 5000, &status);
        const long long ended = now_ms();
        stop(child);  // one that hangs is ended here
        EXPECT_EQ(screen, s.screen);
        ASSERT_TRUE(exited) << "no end within 5 s";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // The text is seen before the pause, not at exit, and the pause lasts at least its
        // second. A stand-still of the machine can only delay the sighting and the end. How
        // much longer than a second a process takes to end depends on the machine's load and
        // the sanitizers, so that is a figure of the benchmarks (bench/whole_process.py); the
        // pause's exact length is judged in simulated time (the endings and whole-run tests).
        EXPECT_GE(ended - shown, 800 - stalls.worst_ms()) << "the text came " << ended - shown << " ms before the end";
        EXPECT_GE(ended - started, 1000);
    }
}

// With an update file and a device, the updater reaches its question; what its command line or
// its standard input holds is no answer: it waits for a key from the terminal.
TEST(Program, AnswerComesFromTheTerminalNotFromArgumentsOrStandardInput)
{
    if (!private_dev_available()) {
        SKIP_FOR_LACK_OF_SET_UP() << "needs a private mount namespace (root) to give the updater a /dev/ttyUSB0";
    }
    const std::vector<std::uint8_t> file = make_update_file(sample_payload(1500), 2, 1);
    const std::string prompt =
        "Update program start. \r\nConnection OK. \r\nBootloader firmware version: 1.4\r\n"
        "New main firmware version: 2.1\r\nOld main firmware version: 2.0\r\nDo you want to continue (Y or N)? ";
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool stdin_from_file;
    } starts[] = {
        {"with arguments", {"--help", "Veltrik.fwu", "-y"}, false},
        {"with standard input from a file", {}, true},
    };
    for (const auto& s : starts) {
        SCOPED_TRACE(s.name);
        const std::string dir = scratch(s.stdin_from_file ? "answer-stdin" : "answer-arguments");
        mkdir((dir + "/staging").c_str(), 0700);
        write_file(dir + "/Veltrik.fwu", file);
        const std::string yes = dir + "/answers";
        write_file(yes, {'y', '\n', 'y', '\n'});
        PtyDevice device;
        ASSERT_FALSE(device.path().empty());
        TerminalChild child =
            start_program(dir, s.args, s.stdin_from_file ? yes.c_str() : nullptr, program, device.path());
        std::string screen = read_screen(child, "(Y or N)? ", 8000);
        EXPECT_EQ(screen, prompt) << "the device saw " << device.record().wake_frames << " wake frames, "
                                  << device.record().version_queries << " version queries";
        usleep(500'000);
        int status = 0;
        EXPECT_FALSE(wait_for_exit(child, 0, &status)) << "still waiting for the answer";
        EXPECT_EQ(device.record().erase_commands, 0u);
        type_keys(child, "n");
        screen = read_screen(child, "", 5000);
        ASSERT_TRUE(wait_for_exit(child, 5000, &status));
        stop(child);
        EXPECT_EQ(screen, "N \r\nExit.");
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        const BootloaderRecord seen = device.record();
        EXPECT_EQ(seen.version_queries, 1u);
        EXPECT_EQ(seen.erase_commands, 0u);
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
    const std::string expected =
        "Update program start. \r\nDevice not found! \r\n\r\nData exchange error.\r\nPress any key to exit.";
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
    EXPECT_TRUE(same_terminal_settings(before, after)) << "terminal settings given back";
}

// Ended from outside (a supervisor, kill, timeout) while the terminal is raw: the terminal is
// given back and the process still ends by the signal. No line was ever open, so the signal
// path gives no line back: the terminal (descriptor 0), put in exclusive mode here, keeps it.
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
        const int terminal = open(ptsname(child.master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(terminal, 0);
        ASSERT_EQ(ioctl(terminal, TIOCEXCL), 0);
        kill(child.pid, signal_number);
        int status = 0;
        ASSERT_TRUE(wait_for_exit(child, 3000, &status));
        termios after{};
        tcgetattr(child.master, &after);
        int exclusive = -1;
        EXPECT_EQ(ioctl(terminal, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 1) << "the terminal's exclusive mode taken away";
        ioctl(terminal, TIOCNXCL);
        close(terminal);
        stop(child);
        const termios before = settings_before(dir);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signal_number);
        EXPECT_TRUE(same_terminal_settings(before, after)) << "terminal settings given back";
    }
}

// Started with standard input closed and no terminal, as a supervisor may start it: the update
// file then takes descriptor 0, is read as any other, and is closed once read, so that nothing
// holds it while the updater talks to the device. (The device here leaves the wake unanswered,
// which keeps the updater at its line for seconds.)
TEST(Program, WithStandardInputClosedAndNoTerminalTheUpdateFileIsReadAndClosed)
{
    if (!private_dev_available()) {
        SKIP_FOR_LACK_OF_SET_UP() << "needs a private mount namespace (root) to give the updater a /dev/ttyUSB0";
    }
    const std::string dir = scratch("stdin-closed");
    mkdir((dir + "/staging").c_str(), 0700);
    write_file(dir + "/Veltrik.fwu", make_update_file(sample_payload(1500), 2, 1));
    BootloaderBehaviour silent;
    silent.wake_answers.clear();
    PtyDevice device(silent);
    ASSERT_FALSE(device.path().empty());
    TerminalChild watch = start_without_terminal(dir, device, "", "");
    ASSERT_GT(watch.pid, 0);
    EXPECT_GT(device.record().wake_frames, 0u) << "the update file was read, and the wake began";
    std::vector<std::string> open_files;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(watch.pid) + "/fd")) {
        std::error_code error;
        open_files.push_back(std::filesystem::read_symlink(entry.path(), error).string());
    }
    kill(watch.pid, SIGTERM);
    int status = 0;
    ASSERT_TRUE(wait_for_exit(watch, 3000, &status));
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(std::count(open_files.begin(), open_files.end(), dir + "/Veltrik.fwu"), 0)
        << "the update file is still open during the wake";
}

// Started from a script with no terminal and an answer piped in: keys come only from a
// terminal, so the question finds no keyboard and the update is declined, the device never
// erased.
TEST(Program, WithoutATerminalTheAnswerIsNotTakenFromStandardInput)
{
    if (!private_dev_available()) {
        SKIP_FOR_LACK_OF_SET_UP() << "needs a private mount namespace (root) to give the updater a /dev/ttyUSB0";
    }
    const std::string dir = scratch("answer-without-terminal");
    mkdir((dir + "/staging").c_str(), 0700);
    write_file(dir + "/Veltrik.fwu", make_update_file(sample_payload(1500), 2, 1));
    write_file(dir + "/answers", {'y', '\n', 'y', '\n'});
    PtyDevice device;
    ASSERT_FALSE(device.path().empty());
    TerminalChild watch = start_without_terminal(dir, device, "", dir + "/answers");
    ASSERT_GT(watch.pid, 0);
    int status = 0;
    ASSERT_TRUE(wait_for_exit(watch, 8000, &status));
    EXPECT_EQ(file_text(dir + "/output"),
              "Update program start. \nConnection OK. \nBootloader firmware version: 1.4\n"
              "New main firmware version: 2.1\nOld main firmware version: 2.0\n"
              "Do you want to continue (Y or N)? N \nExit.");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(device.record().erase_commands, 0u);
}

// Ended from outside while it holds the line, and with no terminal (under a supervisor, from
// a script): the line's exclusive mode is given back and the lock file removed, and the signal
// still ends the process. The device holds its line open throughout, as a device's line
// stays, so that exclusive mode left on would keep every other program out. Started with
// standard input closed, the line takes descriptor 0 once the update file has given it up.
TEST(Program, SignalWithoutATerminalGivesTheLineBack)
{
    if (!private_dev_available()) {
        SKIP_FOR_LACK_OF_SET_UP() << "needs a private mount namespace (root) to give the updater a /dev/ttyUSB0";
    }
    const std::vector<std::uint8_t> file = make_update_file(sample_payload(1500), 2, 1);
    BootloaderBehaviour silent;
    silent.wake_answers.clear();  // three wake frames, about 3.6 s, before it reopens the line
    for (const std::string input : {"/dev/null", ""}) {
        for (const int signal_number : {SIGTERM, SIGHUP, SIGQUIT, SIGINT}) {
            SCOPED_TRACE(std::string(strsignal(signal_number)) + (input.empty() ? ", standard input closed" : ""));
            const std::string dir =
                scratch(("line-signal-" + std::to_string(signal_number) + (input.empty() ? "-closed" : "")).c_str());
            mkdir((dir + "/staging").c_str(), 0700);
            const std::string locks = dir + "/lock";
            mkdir(locks.c_str(), 01777);
            const std::string lock = locks + "/LCK..ttyUSB0";
            write_file(dir + "/Veltrik.fwu", file);
            PtyDevice device(silent);
            ASSERT_FALSE(device.path().empty());
            TerminalChild watch = start_without_terminal(dir, device, locks, input);
            ASSERT_GT(watch.pid, 0);
            if (input.empty()) {
                struct stat zero {};
                struct stat line {};
                EXPECT_EQ(stat(("/proc/" + std::to_string(watch.pid) + "/fd/0").c_str(), &zero), 0);
                EXPECT_EQ(stat(device.path().c_str(), &line), 0);
                EXPECT_EQ(zero.st_rdev, line.st_rdev) << "the line is not descriptor 0";
            }
            int exclusive = -1;
            EXPECT_EQ(ioctl(device.line(), TIOCGEXCL, &exclusive), 0);
            EXPECT_EQ(exclusive, 1) << "the updater holds the line";
            EXPECT_EQ(access(lock.c_str(), F_OK), 0) << "the updater holds the line's lock file";
            kill(watch.pid, signal_number);
            int status = 0;
            ASSERT_TRUE(wait_for_exit(watch, 3000, &status));
            ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
            EXPECT_EQ(WTERMSIG(status), signal_number);
            EXPECT_EQ(ioctl(device.line(), TIOCGEXCL, &exclusive), 0);
            EXPECT_EQ(exclusive, 0) << "exclusive mode left on";
            EXPECT_EQ(access(lock.c_str(), F_OK), -1) << "the lock file left behind";
        }
    }
}

// A case's directory for the updater with a device: an update file of three blocks, an
// empty lock directory, and where its output goes.
struct Scene {
    std::string dir;
    std::string locks;
    std::string output;
};

Scene prepare_scene(const std::string& name)
{
    Scene scene{scratch(name.c_str()), "", ""};
    mkdir((scene.dir + "/staging").c_str(), 0700);
    scene.locks = scene.dir + "/lock";
    mkdir(scene.locks.c_str(), 01777);
    write_file(scene.dir + "/Veltrik.fwu", make_update_file(sample_payload(1500), 2, 1));
    scene.output = scene.dir + "/output";
    return scene;
}

// The text up to the question, the device's versions shown, as it goes into a file.
const std::string text_to_question =
    "Update program start. \nConnection OK. \nBootloader firmware version: 1.4\n"
    "New main firmware version: 2.1\nOld main firmware version: 2.0\nDo you want to continue (Y or N)? ";

// Where the updater stands when its terminal hangs up.
enum class HangUpAt {
    question,  // at the question, holding the line
    transfer,  // while the device erases: the transfer is the first to meet it
    key_wait,  // at "Press any key to exit."
};

struct HangUpCase {
    const char* name;
    HangUpAt at;
    std::string output_after_question;  // what follows the question in the output
    int exit_status;
};

void PrintTo(const HangUpCase& c, std::ostream* out)
{
    *out << c.name;
}

class HangUpWithSighupIgnored : public testing::TestWithParam<HangUpCase> {};

const std::string success_after_question =
    "Y \nErase OK.\n\rLoad: 0 %\rLoad: 34 %\rLoad: 68 %\nFirmWare update OK.\nPress any key to exit.";

// Under nohup, or as a job of a session that drops, a terminal that hangs up sends a SIGHUP
// that does not end the updater: its terminal is then gone, and reads give nothing without
// waiting. The terminal gone is no keyboard: the question is answered no, a transfer goes on
// to its end, and the key wait ends at once. The updater ends, and gives the line and its lock
// file back, rather than spinning on the terminal.
TEST_P(HangUpWithSighupIgnored, TheUpdaterEndsAsWithoutAKeyboard)
{
    if (!private_dev_available()) {
        SKIP_FOR_LACK_OF_SET_UP() << "needs a private mount namespace (root) to give the updater a /dev/ttyUSB0";
    }
    const HangUpCase& c = GetParam();
    const Scene scene = prepare_scene("hang-up-" + std::to_string(static_cast<int>(c.at)));
    const std::string& dir = scene.dir;
    const std::string& locks = scene.locks;
    const std::string& output = scene.output;
    PtyDevice device;
    ASSERT_FALSE(device.path().empty());
    TerminalChild child = start_with_hang_up_ignored(dir, device, locks);
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(wait_for_file_text(output, text_to_question, 10'000)) << file_text(output);
    if (c.at == HangUpAt::transfer) {
        device.hold_replies_after(1);  // the erase taken, its end held back (the updater waits 5 s)
        type_keys(child, "y");
        const long long give_up = now_ms() + 5000;
        while (device.record().erase_commands == 0 && now_ms() < give_up) {
            usleep(5000);
        }
        EXPECT_EQ(device.record().erase_commands, 1u);
    } else if (c.at == HangUpAt::key_wait) {
        type_keys(child, "y");
        EXPECT_TRUE(wait_for_file_text(output, "Press any key to exit.", 10'000)) << file_text(output);
    }
    close(child.master);  // the terminal hangs up
    child.master = -1;
    device.release_replies();
    int status = 0;
    ASSERT_TRUE(ends_within(child, 10'000, &status));
    EXPECT_EQ(file_text(output), text_to_question + c.output_after_question);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit_status);
    int exclusive = -1;
    EXPECT_EQ(ioctl(device.line(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "the line is still held";
    EXPECT_EQ(access((locks + "/LCK..ttyUSB0").c_str(), F_OK), -1) << "the lock file is left behind";
    const BootloaderRecord seen = device.record();
    if (c.exit_status == 1) {
        EXPECT_EQ(seen.blocks_accepted, 3u);
    } else {
        EXPECT_EQ(seen.erase_commands, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(States, HangUpWithSighupIgnored,
                         testing::Values(HangUpCase{"AtTheQuestion", HangUpAt::question, "N \nExit.", 0},
                                         HangUpCase{"DuringTheTransfer", HangUpAt::transfer, success_after_question, 1},
                                         HangUpCase{"AtTheKeyWait", HangUpAt::key_wait, success_after_question, 1}),
                         [](const testing::TestParamInfo<HangUpCase>& c) { return std::string(c.param.name); });

// A terminal the updater cannot read is no keyboard. In the background with SIGTTIN ignored,
// or in an orphaned process group, a read of its terminal fails (EIO) however many keys wait,
// so the question is answered no at the first key the terminal gets; started by setsid, it
// has no terminal to read at all, and the question is answered no at once. Either way the
// key, meant for the foreground, stays in the terminal, and the terminal's settings are as
// found.
class ApartFromTheForeground : public testing::TestWithParam<Apart> {};

void PrintTo(Apart how, std::ostream* out)
{
    *out << (how == Apart::ttin_ignored ? "a background job with SIGTTIN ignored"
             : how == Apart::orphaned   ? "an orphaned group"
                                        : "setsid");
}

TEST_P(ApartFromTheForeground, TheQuestionIsAnsweredNoAndTheKeyIsLeft)
{
    if (!private_dev_available()) {
        SKIP_FOR_LACK_OF_SET_UP() << "needs a private mount namespace (root) to give the updater a /dev/ttyUSB0";
    }
    const Apart how = GetParam();
    const Scene scene = prepare_scene("apart-" + std::to_string(static_cast<int>(how)));
    const std::string& dir = scene.dir;
    const std::string& locks = scene.locks;
    const std::string& output = scene.output;
    PtyDevice device;
    ASSERT_FALSE(device.path().empty());
    TerminalChild child = start_apart(dir, device, locks, how);
    ASSERT_GT(child.pid, 0);
    std::string screen = read_screen(child, "ready;", 5000);
    if (how != Apart::setsid) {
        ASSERT_TRUE(wait_for_file_text(output, text_to_question, 10'000)) << file_text(output);
    }
    type_keys(child, "y\r");
    int status = 0;
    ASSERT_TRUE(ends_within(child, 10'000, &status));
    screen += read_screen(child, "same=", 5000);
    stop(child);
    std::string shown = text_to_question + "N \nExit.";
    if (how == Apart::setsid) {
        for (std::size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at + 2)) {
            shown.insert(at, 1, '\r');  // the terminal's own line ends
        }
        EXPECT_EQ(screen, "ready;" + shown + "unread=790a;same=1;");
    } else {
        EXPECT_EQ(file_text(output), shown);
        EXPECT_EQ(screen, "ready;unread=790a;same=1;");
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(device.record().erase_commands, 0u);
    int exclusive = -1;
    EXPECT_EQ(ioctl(device.line(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "the line is still held";
    EXPECT_EQ(access((locks + "/LCK..ttyUSB0").c_str(), F_OK), -1) << "the lock file is left behind";
}

INSTANTIATE_TEST_SUITE_P(Starts, ApartFromTheForeground,
                         testing::Values(Apart::ttin_ignored, Apart::orphaned, Apart::setsid),
                         [](const testing::TestParamInfo<Apart>& how) {
                             return how.param == Apart::ttin_ignored ? "BackgroundJobWithSigttinIgnored"
                                    : how.param == Apart::orphaned   ? "OrphanedGroup"
                                                                     : "Setsid";
                         });

}  // namespace
