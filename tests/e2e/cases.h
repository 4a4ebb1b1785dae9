// SPDX-License-Identifier: MIT
#pragma once
// The end-to-end cases: what the operator types and sees, how the program ends, what the
// device must see and receive, and the keys left in the terminal. One table, run by every
// platform's runner.

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

enum class Entry { product, demo };

struct Step {
    std::string wait_for;  // screen text to wait for
    std::string keys;      // then typed
    int signal = 0;        // or, when not 0, this signal sent to the program instead
};

// How much of the image the device must hold afterwards.
enum class Image { whole, some_blocks, none };

// The line's lock file in the program's lock directory before the run: none, one that a live
// process holds, or a stale one, whose process is gone.
enum class LockFile { none, live_holder, stale };

// The runners: the program in a terminal on Linux, and the Windows program under wine.
enum class Platform { linux_terminal, windows_under_wine };
// What a row may leave out on one platform: the whole row, or one of its checks.
enum class Check { whole_row, allocations };

struct Skip {
    Platform platform;
    Check check;
    const char* reason;
};

// A row names each field it sets (designated initializers, in this order); a field with a
// default here may be left out.
struct E2eCase {
    const char* name;
    Entry entry = Entry::product;
    bool device;  // a simulator is attached
    std::vector<std::string> sim_options = {};
    std::uint32_t payload;
    std::vector<Step> steps;
    std::string screen_start;  // exactly these bytes first ...
    std::string screen_end;    // ... and these last, with only progress rows between
    int exit_status;
    Image image;
    std::map<std::string, std::string> summary = {};  // rows the simulator's summary must show
    std::string unread;                               // key presses the program leaves in the terminal, byte for byte
    // The program's heap allocations are counted from its banner on: there must be none.
    bool allocation_free = false;
    std::string stdin_holds{};        // standard input is a file holding this; empty: the terminal
    bool stdout_closed_pipe = false;  // standard output goes into a pipe nobody reads
    // Another process holds the device's line open all through the run.
    bool line_held = false;
    // What this row leaves out on a platform, each with the reason.
    std::vector<Skip> skips = {};
    // What the product's lock directory holds at the start. Whatever it holds, the line's lock
    // file holds the program's PID at the prompt, and after the run a live holder's file is
    // left as it was and no other file remains.
    LockFile lock_file = LockFile::none;
    // Standard output goes into a pipe that the test reads, as into a log: that stream is
    // checked in place of the screen, with its line breaks as the program writes them, and
    // the terminal must show nothing.
    bool stdout_read_by_test = false;
    // Standard input is closed when the program starts: the terminal it opens then takes
    // descriptor 0, which nothing else of the program may close.
    bool stdin_closed = false;
    // The update file is a FIFO that no program writes. Once the screen shows the last step's
    // text, the program must hold the FIFO open no more: a writer that does not wait finds no
    // reader.
    bool update_file_fifo = false;
};

// Why the row leaves this check out on this platform; nullptr when it does not.
const char* skip_reason(const E2eCase& c, Platform platform, Check check);

void PrintTo(const E2eCase& c, std::ostream* out);

// Every case, in the order they run.
const std::vector<E2eCase>& e2e_cases();

// The screen of the not-found ending; the prompt's end; the line as the simulator reports it
// at 115,200 baud and at 1,500,000 baud.
extern const std::string not_found;
extern const std::string prompt;
extern const std::string line_bootloader;
extern const std::string line_wake;
// The screen up to "Erase OK." with an update file of version 2.1, and the success and
// exchange-failure endings.
extern const std::string confirmed;
extern const std::string success_end;
extern const std::string failure_end;
// A step's wait_for that waits, instead of for screen text, until the program waits for a key
// (for a run whose screen goes elsewhere).
extern const std::string key_wait;
