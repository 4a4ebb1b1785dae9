// SPDX-License-Identifier: MIT
#include "tests/e2e/terminal_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/e2e/private_dev.h"

// A program still running is killed and reaped first, then each descriptor still open is closed.
TerminalSession::~TerminalSession()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) {
        close(master_);
    }
    if (slave_ >= 0) {
        close(slave_);
    }
    if (stream_pipe_ >= 0) {
        close(stream_pipe_);
    }
}

bool TerminalSession::start(const SessionSetup& setup)
{
    // A terminal as a shell leaves it: cooked, echoing, with signals from the keyboard.
    termios settings{};
    settings.c_iflag = ICRNL | IXON | IUTF8;
    settings.c_oflag = OPOST | ONLCR;
    settings.c_cflag = CS8 | CREAD | HUPCL;
    settings.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN | ECHOCTL | ECHOKE;
    settings.c_cc[VINTR] = 0x03;
    settings.c_cc[VQUIT] = 0x1C;
    settings.c_cc[VERASE] = 0x7F;
    settings.c_cc[VKILL] = 0x15;
    settings.c_cc[VEOF] = 0x04;
    settings.c_cc[VSTART] = 0x11;
    settings.c_cc[VSTOP] = 0x13;
    settings.c_cc[VSUSP] = 0x1A;
    // With VTIME left 0 by the initialiser, a non-canonical read returns as soon as one byte is
    // there.
    settings.c_cc[VMIN] = 1;
    cfsetispeed(&settings, B38400);
    cfsetospeed(&settings, B38400);
    winsize size{24, 80, 0, 0};
    // before_ is read back from the slave, so it holds what the kernel applied, which is what
    // same_terminal_settings later compares with settings_now().
    if (openpty(&master_, &slave_, nullptr, &settings, &size) != 0 || tcgetattr(slave_, &before_) != 0) {
        return false;
    }
    // Close-on-exec keeps the master out of the program; nonblocking lets read_screen's loops stop
    // once the queue is drained instead of blocking.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);

    // Copied because execv needs non-const char pointers; args lives past the fork, so the
    // pointers stay valid in the child.
    std::vector<std::string> args = setup.argv;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const std::string staging = setup.directory + "/real-dev";
    // The staging directory may remain from an earlier run in the same directory, so an existing
    // one is accepted.
    if (setup.private_dev && mkdir(staging.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }

    int stream_ends[2] = {-1, -1};
    // Both ends are close-on-exec; the child dup2s the write end onto standard output, and that
    // copy does not carry the flag, so only stdout stays open across exec.
    if (setup.stdout_read_by_test) {
        if (pipe2(stream_ends, O_CLOEXEC) != 0) {
            return false;
        }
        stream_pipe_ = stream_ends[0];
        fcntl(stream_pipe_, F_SETFL, fcntl(stream_pipe_, F_GETFL) | O_NONBLOCK);
    }

    // arrival_of measures from this moment, taken just before the fork.
    started_ = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ == 0) {
        // login_tty makes the descriptor it gets stdin, stdout, stderr and the controlling
        // terminal and then closes it, so the child passes a duplicate and drops its other copies;
        // the parent keeps slave_.
        const int terminal = dup(slave_);
        close(master_);
        close(slave_);
        if (login_tty(terminal) != 0 || chdir(setup.directory.c_str()) != 0) {
            _exit(126);
        }
        // The ending signals as a shell leaves them for its foreground job, whatever the test
        // runner inherited (one started in the background has SIGINT and SIGQUIT ignored).
        for (const int signal_number : {SIGTERM, SIGHUP, SIGQUIT, SIGINT}) {
            signal(signal_number, SIG_DFL);
        }
        // Failures go to stderr, which is the terminal by now, so the test sees them on the
        // screen.
        if (setup.private_dev && !enter_private_dev(staging, setup.device_target, setup.lock_directory)) {
            std::fprintf(stderr, "private /dev: %s\n", std::strerror(errno));
            _exit(126);
        }
        // These redirections replace only stdin or stdout; the terminal stays the controlling
        // terminal and stderr.
        if (!setup.stdin_path.empty()) {
            const int file = open(setup.stdin_path.c_str(), O_RDONLY);
            if (file < 0 || dup2(file, STDIN_FILENO) < 0) {
                _exit(126);
            }
            close(file);
        }
        if (setup.stdin_closed) {
            close(STDIN_FILENO);
        }
        // The reading end is closed at once, so each write to stdout fails with EPIPE or, with
        // SIGPIPE at its default, ends the program.
        if (setup.stdout_closed_pipe) {
            // SIGPIPE as a shell leaves it, whatever the test runner set.
            int ends[2];
            if (pipe(ends) != 0 || dup2(ends[1], STDOUT_FILENO) < 0) {
                _exit(126);
            }
            close(ends[0]);
            close(ends[1]);
            signal(SIGPIPE, SIG_DFL);
        }
        if (setup.stdout_read_by_test && dup2(stream_ends[1], STDOUT_FILENO) < 0) {
            _exit(126);
        }
        // putenv keeps the pointer instead of copying the string; setup stays unchanged in the
        // child up to execv.
        for (const std::string& variable : setup.environment) {
            putenv(const_cast<char*>(variable.c_str()));
        }
        execv(argv[0], argv.data());
        // 127 marks a failed exec, 126 a failure while preparing the child.
        _exit(127);
    }
    // The parent drops its write end so that only the program holds one.
    if (stream_ends[1] >= 0) {
        close(stream_ends[1]);
    }
    return pid_ > 0;
}

void TerminalSession::read_screen(int wait_ms)
{
    // Without a pipe, stream_pipe_ is -1 and only the first entry is handed to poll.
    pollfd watch[2] = {{master_, POLLIN, 0}, {stream_pipe_, POLLIN, 0}};
    // Nothing arriving within wait_ms (0 means just look) or a failing poll returns without
    // reading.
    if (poll(watch, stream_pipe_ >= 0 ? 2 : 1, wait_ms) <= 0) {
        return;
    }
    char buffer[4096];
    for (ssize_t got = read(master_, buffer, sizeof buffer); got > 0; got = read(master_, buffer, sizeof buffer)) {
        screen_.append(buffer, static_cast<std::size_t>(got));
        // Every byte of a chunk gets the chunk's read time, so arrivals_ stays as long as screen_
        // and arrival_of can index it by screen offset.
        arrivals_.insert(arrivals_.end(), static_cast<std::size_t>(got), std::chrono::steady_clock::now());
    }
    if (stream_pipe_ >= 0) {
        for (ssize_t got = read(stream_pipe_, buffer, sizeof buffer); got > 0;
             got = read(stream_pipe_, buffer, sizeof buffer)) {
            stream_.append(buffer, static_cast<std::size_t>(got));
        }
    }
}

std::size_t TerminalSession::wait_for(const std::string& text, std::size_t from, std::chrono::milliseconds timeout)
{
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    // A reference to the member, so each search sees what read_screen has appended since.
    const std::string& shown = stream_pipe_ >= 0 ? stream_ : screen_;
    for (;;) {
        const std::size_t found = shown.find(text, from);
        if (found != std::string::npos) {
            return found + text.size();
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            return std::string::npos;
        }
        // Once the program has ended, a last non-waiting read takes output still queued and the
        // answer is final instead of waiting out the timeout.
        if (!running()) {
            read_screen(0);
            const std::size_t late = shown.find(text, from);
            return late == std::string::npos ? late : late + text.size();
        }
        read_screen(20);
    }
}

namespace {

// Whether the process is blocked in poll or ppoll on one descriptor with no time limit, as
// /proc/PID/syscall shows it: the number of the call, then its arguments.
bool in_endless_poll(pid_t pid)
{
    // The line holds the call number, then its arguments in hex; when the process is not in a call
    // the fields do not parse and the answer is false.
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line);
    long number = -1;
    std::string fds;
    std::string count;
    std::string third;
    // The second argument is the descriptor count, so "0x1" means one descriptor; the array
    // pointer itself is not checked.
    if (!(fields >> number >> fds >> count >> third) || count != "0x1") {
        return false;
    }
#if defined(__x86_64__)
    constexpr long poll_call = 7;
    constexpr long ppoll_call = 271;
#elif defined(__aarch64__)
    constexpr long poll_call = -2;  // none: only ppoll
    constexpr long ppoll_call = 73;
#else
    constexpr long poll_call = -2;
    constexpr long ppoll_call = -2;
#endif
    // poll's timeout of -1 shows as a 32-bit or a 64-bit all-ones; ppoll's as a null pointer.
    return (number == poll_call && (third == "0xffffffff" || third == "0xffffffffffffffff")) ||
           (number == ppoll_call && third == "0x0");
}

}  // namespace

bool TerminalSession::wait_for_key_wait(std::chrono::milliseconds timeout)
{
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    // A wait already in progress when called does not count: the program must first be seen
    // outside one. Called at a prompt, left starts false and true comes only at a later wait.
    bool left = !in_endless_poll(pid_);
    while (running() && std::chrono::steady_clock::now() < give_up) {
        const bool waiting = in_endless_poll(pid_);
        if (waiting && left) {
            return true;
        }
        // Once any sample sees the program outside such a wait, left stays true.
        left = left || !waiting;
        // Reading between samples also keeps the terminal's output queue drained.
        read_screen(2);
    }
    return false;
}

bool TerminalSession::running() const
{
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so wait_exit can still collect its status; si_pid stays 0
    // while it has not ended.
    return pid_ > 0 && waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

void TerminalSession::type(const std::string& keys)
{
    // A short write is only reported, not retried.
    if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
        std::perror("typing");
    }
}

void TerminalSession::send_signal(int number)
{
    if (pid_ > 0) {
        kill(pid_, number);
    }
}

int TerminalSession::wait_exit(std::chrono::milliseconds timeout)
{
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        read_screen(20);
        const pid_t ended = waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            pid_ = -1;
            read_screen(0);
            // Exit code 3 gives 3; ended by SIGTERM (15) gives 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            // On timeout the program is killed and reaped, and -1 tells this apart from any
            // status.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
    }
}

std::chrono::milliseconds TerminalSession::arrival_of(std::size_t offset) const
{
    // An offset beyond the bytes read so far gives -1 ms.
    if (offset >= arrivals_.size()) {
        return std::chrono::milliseconds(-1);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(arrivals_[offset] - started_);
}

termios TerminalSession::settings_now() const
{
    termios now{};
    // Read from the held slave, which stays open after the program ends; a failing tcgetattr
    // leaves the zeroed struct.
    tcgetattr(slave_, &now);
    return now;
}

std::string TerminalSession::take_unread_keys()
{
    // What a shell started next would read: the terminal's input queue, taken without
    // waiting (not line by line), with the settings put back afterwards.
    const termios found = settings_now();
    termios taking = found;
    // Non-canonical with VMIN and VTIME 0, so read returns what is queued at once, partial lines
    // included, and 0 when the queue is empty.
    taking.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    taking.c_cc[VMIN] = 0;
    taking.c_cc[VTIME] = 0;
    std::string keys;
    if (tcsetattr(slave_, TCSANOW, &taking) == 0) {
        char buffer[256];
        for (ssize_t got = read(slave_, buffer, sizeof buffer); got > 0; got = read(slave_, buffer, sizeof buffer)) {
            keys.append(buffer, static_cast<std::size_t>(got));
        }
        // The settings are put back only when they were changed; if the change fails, nothing is
        // read and the result is empty.
        tcsetattr(slave_, TCSANOW, &found);
    }
    return keys;
}

bool same_terminal_settings(const termios& a, const termios& b)
{
    // Compares the four flag words, every control character and both speeds; other members of
    // termios are not compared.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}
