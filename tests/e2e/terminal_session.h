// SPDX-License-Identifier: MIT
#pragma once

// A program run in a terminal of its own, as a user runs it: a pseudo-terminal whose
// screen bytes the test reads and on whose keyboard it types.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <vector>

struct SessionSetup {
    std::vector<std::string> argv;
    std::string directory;                 // working directory
    bool private_dev = false;              // run inside a private /dev (see private_dev.h)
    std::string device_target;             // what /dev/ttyUSB0 points at there; empty: no device
    std::string lock_directory;            // its /var/lock there; empty: an empty one of its own
    std::vector<std::string> environment;  // NAME=value added to the program's environment
    std::string stdin_path;                // standard input from this file instead of the terminal
    bool stdout_closed_pipe = false;       // standard output into a pipe nobody reads: writes fail
    bool stdout_read_by_test = false;      // standard output into a pipe that the test reads (stream())
    bool stdin_closed = false;             // standard input closed, as a supervisor may leave it
};

class TerminalSession {
public:
    TerminalSession() = default;
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;
    ~TerminalSession();

    bool start(const SessionSetup& setup);

    // Reads the screen until it holds text after from (an offset into the screen, or into the
    // stream when standard output goes to the test); the offset just after it, or npos when
    // timeout passes first or the program ends.
    std::size_t wait_for(const std::string& text, std::size_t from, std::chrono::milliseconds timeout);
    void type(const std::string& keys);
    // Waits until the program sits waiting for a key with no time limit (at a prompt or its
    // last key wait), having first left such a wait if it was in one when called: for runs
    // whose screen the test cannot read. False when timeout passes first or the program ends.
    bool wait_for_key_wait(std::chrono::milliseconds timeout);
    // Sends the program a signal, as a supervisor or kill would.
    void send_signal(int number);
    // Waits for the program to end; its exit status, 128 and the signal's number when a signal
    // ended it (as a shell shows it), or -1 when it did not end in time (it is killed then).
    int wait_exit(std::chrono::milliseconds timeout);
    // The program's process, while it runs.
    pid_t pid() const { return pid_; }

    const std::string& screen() const { return screen_; }
    // What the program wrote to standard output, when it goes into the test's pipe.
    const std::string& stream() const { return stream_; }
    // When each byte of the screen arrived, relative to the start.
    std::chrono::milliseconds arrival_of(std::size_t offset) const;
    // The terminal's settings before the run, and now.
    const termios& settings_before() const { return before_; }
    termios settings_now() const;
    // Takes the key presses still queued in the terminal, which the program did not read.
    std::string take_unread_keys();
    // Whether the program has yet to end.
    bool running() const;

private:
    void read_screen(int wait_ms);

    int master_ = -1;
    int slave_ = -1;        // held, so the terminal and its settings outlive the program
    int stream_pipe_ = -1;  // the reading end of standard output's pipe, when the test reads it
    pid_t pid_ = -1;
    std::string screen_;
    std::string stream_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    std::chrono::steady_clock::time_point started_;
    termios before_{};
};

// True when both hold the same settings, every field that a program can change.
bool same_terminal_settings(const termios& a, const termios& b);
