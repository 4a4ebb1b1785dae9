// SPDX-License-Identifier: MIT
#pragma once

// Signals from outside that end the process: on Linux SIGTERM, SIGHUP, SIGQUIT and SIGINT (a
// supervisor, kill, a terminal that closes). What the run has taken and must give back even
// then (the terminal's settings, the line's low-latency flag and exclusive mode, its lock
// file) hangs a give-back here. When such a signal comes, the give-backs run, the latest first,
// and then the signal ends the process as it would have without them.
//
// A give-back runs inside the signal handler, at any moment of the run: it may make
// async-signal-safe calls only, and must read only state that is whole whenever it runs.

using GiveBack = void (*)();

// Catches the signals, whether or not the process has a terminal. A signal that the process
// was started with ignored (as under nohup) stays ignored.
void catch_ending_signals();
// Adds a give-back; once, however often it is added. There is room for a few.
void give_back_on_ending_signal(GiveBack give_back);
// Gives the signals their handling as found.
void release_ending_signals();
