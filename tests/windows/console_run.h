// SPDX-License-Identifier: MIT
#pragma once

// Runs a Windows program as an operator would: in a console of its own (one without a window,
// as wine provides it), with its standard output captured and key presses typed into the
// console's input buffer when the output reaches given texts.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Key presses typed at one point of a run.
struct KeyStep {
    std::string after_text;             // typed once the output holds this text (beyond the
                                        // previous step's); empty: right after the previous step
    std::uint32_t delay_ms = 0;         // and this much later
    std::vector<INPUT_RECORD> records;  // what is typed
    std::function<bool()> ready = {};   // and not before this says so, when given
};

INPUT_RECORD key_down(char character, WORD virtual_key = 0, DWORD control_keys = 0);
INPUT_RECORD key_up(char character, WORD virtual_key = 0);
// A character key held down: one record that stands for `presses` presses (its repeat count).
INPUT_RECORD key_held(char character, WORD presses);
// A key that produces no character: a cursor, editing, function or modifier key.
INPUT_RECORD key_without_character(WORD virtual_key, bool down = true);

struct ConsoleRun {
    std::string output;            // standard output and standard error (through a message pipe)
    std::size_t empty_writes = 0;  // writes of no bytes to them
    std::string screen;            // with output_to_console: the console's rows up to the
                                   // cursor's, each without trailing blanks, joined by "\n"
    DWORD exit_code = 0;
    bool timed_out = false;                   // stopped after the time limit
    std::size_t steps_typed = 0;              // key steps typed before the program ended
    DWORD input_mode_at_start = 0;            // the console's input mode as the program found it
                                              // (known only with a prepared console)
    DWORD input_mode_while_running = 0;       // the console's input mode as the program set it
    DWORD input_mode_after = 0;               // and once it had ended
    std::vector<INPUT_RECORD> left_in_input;  // records no one read
};

struct ConsoleRunSetup {
    std::string program;  // path of the .exe
    std::string working_directory;
    bool with_console = true;        // false: the program has no console at all
    std::string standard_input;      // the program's standard input, from a file
    std::string console_holder;      // path of the console holder .exe: the console is made
                                     // before the program starts, with the input mode below
    DWORD input_mode_added = 0;      // input mode bits set in that console before the start
    bool output_to_console = false;  // standard output and error are the console itself, as when
                                     // run from a command prompt; the steps then go by its screen
                                     // (needs the console holder)
    std::uint32_t time_limit_ms = 60000;
};

ConsoleRun run_in_console(const ConsoleRunSetup& setup, const std::vector<KeyStep>& steps);

// The input mode under which a console delivers cursor and function keys as escape sequences
// of characters; older SDK headers lack the constant.
inline constexpr DWORD virtual_terminal_input = 0x0200;

// A path of the build machine as the program under wine sees it.
std::string windows_path(const std::string& build_path);
