// SPDX-License-Identifier: MIT
#include "tests/linux/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void default_ending_signals()
{
    for (const int signal_number : {SIGTERM, SIGHUP, SIGQUIT, SIGINT}) {
        signal(signal_number, SIG_DFL);
    }
}

TerminalChild start_in_terminal(const std::function<int()>& body)
{
    TerminalChild child;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    child.pid = forkpty(&child.master, nullptr, nullptr, &size);
    if (child.pid == 0) {
        default_ending_signals();
        // _exit skips the atexit handlers and stdio flushes the child inherited from the parent
        // through fork, so buffered parent output is not written twice.
        _exit(body());
    }
    return child;
}

std::string read_screen(TerminalChild& child, const std::string& until, int timeout_ms)
{
    std::string screen;
    const long long end = now_ms() + timeout_ms;
    // With an empty `until` the find is never consulted, so only the deadline or a read of 0 or an
    // error ends the loop.
    while (until.empty() || screen.find(until) == std::string::npos) {
        const long long left = end - now_ms();
        if (left <= 0) {
            break;
        }
        pollfd watch{child.master, POLLIN, 0};
        // A poll that times out, fails or is interrupted loops back, so the deadline is checked
        // again before the next wait.
        if (poll(&watch, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(child.master, buffer, sizeof buffer);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            break;  // the child closed its terminal (EIO)
        }
        // Output arrives in pieces of any size, so `until` is searched in the whole screen read so
        // far, not just in the last chunk.
        screen.append(buffer, static_cast<std::size_t>(got));
    }
    return screen;
}

bool wait_for_exit(TerminalChild& child, int timeout_ms, int* status)
{
    const long long end = now_ms() + timeout_ms;
    for (;;) {
        // WNOHANG returns at once while the child runs, so the status is polled every 5 ms: a
        // timeout of 1000 ms gives about 200 checks.
        const pid_t done = waitpid(child.pid, status, WNOHANG);
        if (done == child.pid) {
            // Marking the child as reaped keeps stop from killing or waiting on a pid that may
            // already belong to another process.
            child.pid = -1;
            return true;
        }
        if (now_ms() >= end) {
            return false;
        }
        usleep(5000);
    }
}

void type_keys(const TerminalChild& child, const std::string& keys)
{
    std::size_t done = 0;
    while (done < keys.size()) {
        // Writes to the terminal may be partial; the loop resumes after the bytes taken and gives
        // up silently on an error or zero.
        const ssize_t n = write(child.master, keys.data() + done, keys.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void stop(TerminalChild& child)
{
    if (child.pid > 0) {
        kill(child.pid, SIGKILL);
        int status = 0;
        // The blocking wait reaps the killed child so no zombie stays behind.
        waitpid(child.pid, &status, 0);
        child.pid = -1;
    }
    if (child.master >= 0) {
        close(child.master);
        child.master = -1;
    }
}

int open_device_line(std::string* line_path)
{
    // O_NOCTTY keeps the test process from taking this terminal as its controlling terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        return -1;
    }
    // The slave cannot be opened until grantpt and unlockpt succeed; ptsname's buffer is static,
    // so the name is copied into line_path.
    const char* name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    if (name == nullptr) {
        close(master);
        return -1;
    }
    *line_path = name;
    return master;
}

bool same_terminal_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_line == b.c_line && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

std::string take_unread_input()
{
    termios found{};
    tcgetattr(0, &found);
    termios taking = found;
    taking.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // VMIN and VTIME at 0 make read return 0 at once when nothing is queued, which ends the loop
    // below instead of blocking.
    taking.c_cc[VMIN] = 0;
    taking.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &taking);
    std::string hex;
    unsigned char byte = 0;
    while (read(0, &byte, 1) == 1) {
        char two[3];
        // Each byte becomes two lowercase hex digits, so 0x1b gives "1b"; two digits and the
        // terminating zero fill the three chars.
        std::snprintf(two, sizeof two, "%02x", byte);
        hex += two;
    }
    tcsetattr(0, TCSANOW, &found);
    return hex;
}
