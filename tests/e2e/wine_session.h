// SPDX-License-Identifier: MIT
#pragma once

// The Windows program run as an operator runs it, under wine: in a terminal of its own whose
// keyboard the test types on, inside the console that wine makes of that terminal. Wine draws
// that console on the terminal with escape sequences of its own, so the screen is not read
// from the terminal's bytes: a launcher runs the program inside the console, as a command
// prompt would, and reports the console's text while it runs and, when it has ended, the
// exit status, the console's input mode and the key presses still in the console.
//
// The programs come from the environment, as the Windows stage of ./dev test sets it:
//   VELTRIK_WINDOWS_UPDATE    veltrik-update.exe
//   VELTRIK_WINDOWS_DRIVER    the driver library over a serial port (FTD2XX.DLL)
//   VELTRIK_WINDOWS_LAUNCHER  console_launcher.exe
//   VELTRIK_WINE              the wine loader;  WINEPREFIX  the prefix they run in
// The driver library reaches the device through COM99: a link in the prefix's dosdevices
// folder to the simulator's line, there only while a session with a device runs.
//
// For the evidence of a failed run, the working directory keeps, besides the launcher's
// screen.txt and report.txt, its launcher.txt (how far it got) and wine-terminal.txt: every
// byte that reached the terminal, wine's own messages (errors, and the console's drawing)
// among them.

#include <chrono>
#include <functional>
#include <string>

#include "tests/e2e/terminal_session.h"

// Empty when everything a session needs is set; otherwise what is missing.
std::string wine_session_missing();

struct WineSetup {
    std::string directory;      // working directory, with the update file
    std::string device_target;  // what COM99 leads to; empty: nothing behind COM99
    bool line_held = false;     // another process holds the device open all through the run,
                                // through the same driver library
};

class WineSession {
public:
    WineSession() = default;
    WineSession(const WineSession&) = delete;
    WineSession& operator=(const WineSession&) = delete;
    ~WineSession();

    bool start(const WineSetup& setup);
    // As TerminalSession::wait_for, on the console's text (see screen()).
    std::size_t wait_for(const std::string& text, std::size_t from, std::chrono::milliseconds timeout);
    // The same for a progress row of this figure or a later one ("Load: N %"): the console
    // shows only the row of the moment, which a look at it now and then can miss.
    std::size_t wait_for_progress(int figure, std::size_t from, std::chrono::milliseconds timeout);
    void type(const std::string& keys) { terminal_.type(keys); }
    // Waits for the program to end; its exit status, or -1 when it did not end in time or
    // the launcher reported nothing.
    int wait_exit(std::chrono::milliseconds timeout);
    // What became of wine and the launcher, for a failure's message: whether wine still runs,
    // how far the launcher got, and wine's last messages.
    std::string account();

    // The console's text: rows from the top, trailing blanks cut, joined by LF.
    const std::string& screen() const { return screen_; }
    unsigned long input_mode_before() const { return mode_before_; }
    unsigned long input_mode_after() const { return mode_after_; }
    // The key presses left in the console, as the bytes a terminal sends for them.
    const std::string& keys_left() const { return keys_left_; }
    // "ok" when the device was held as asked, "none" when it was not asked for.
    const std::string& held_line() const { return held_line_; }
    // The driver library's record of every call, one per line.
    std::string driver_calls() const;

private:
    void read_console();
    // Reads the console until found gives a position in it (npos: not yet); that position, or
    // npos when timeout passes first or the program or wine ends.
    std::size_t wait_until(const std::function<std::size_t(const std::string& screen)>& found,
                           std::chrono::milliseconds timeout);

    TerminalSession terminal_;
    std::string directory_;
    std::string port_link_;
    std::string screen_;
    unsigned long mode_before_ = 0;
    unsigned long mode_after_ = 0;
    std::string keys_left_;
    std::string held_line_;
    std::string problem_;  // why the session could not start
};

// What a terminal shows for these bytes, in the form of WineSession::screen(): CR returns
// to the start of the row, LF goes to the next, anything else is written over what is there.
std::string rendered(const std::string& bytes);
