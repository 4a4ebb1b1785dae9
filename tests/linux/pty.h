// SPDX-License-Identifier: MIT
#pragma once

// Pseudo-terminals for the tests: a child process in a terminal of its own, as a user's
// program would run, and helpers to type into it and read its screen.

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>

struct TerminalChild {
    pid_t pid = -1;
    int master = -1;  // the terminal's other end: what is read here is what the screen shows
};

// The ending signals (SIGTERM, SIGHUP, SIGQUIT, SIGINT) at their default, as a shell leaves
// them for a program it starts in the foreground: a test runner started in the background
// passes SIGINT and SIGQUIT on ignored, and the updater keeps a signal it finds ignored.
void default_ending_signals();

// Starts body in a child process whose controlling terminal, standard input, output and
// error are a new pseudo-terminal, with the ending signals at their default; the child ends
// with _exit(body's result).
TerminalChild start_in_terminal(const std::function<int()>& body);

// Reads the screen until it holds `until` (or, with an empty `until`, until the child has
// closed its terminal) or timeout_ms have passed. Returns what was read.
std::string read_screen(TerminalChild& child, const std::string& until, int timeout_ms);

// Waits up to timeout_ms for the child to end; true with its wait status when it did.
bool wait_for_exit(TerminalChild& child, int timeout_ms, int* status);

// Types bytes into the terminal.
void type_keys(const TerminalChild& child, const std::string& keys);

// Ends the child (if still running) and closes the terminal.
void stop(TerminalChild& child);

// A pseudo-terminal that stands in for a device's line: returns its master, the device's end
// (-1 on failure), and writes the path of the line the updater opens, its slave.
int open_device_line(std::string* line_path);

// Two terminal settings alike, member by member: a termios may hold padding that no call
// sets, so its bytes as a whole can differ between two equal settings.
bool same_terminal_settings(const termios& a, const termios& b);

// Takes what is still queued in the terminal of descriptor 0, with the terminal set for the
// time not to wait for whole lines, and returns it in hex; the terminal's settings stay.
std::string take_unread_input();

// Milliseconds on a monotonic clock.
long long now_ms();
