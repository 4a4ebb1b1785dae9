// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

// The lock files of serial lines on Linux, the convention that terminal programs follow: a
// program that uses /dev/NAME holds the file LCK..NAME in the lock directory (/var/lock),
// holding its PID as ten characters, right-aligned, and a newline ("%10d\n"). A file whose
// process is gone is stale, and whoever wants the line next removes it.
//
// None of this allocates, and remove_line_lock makes async-signal-safe calls only.

// DIR/LCK..NAME, NAME the base name of the line's /dev path. False when it does not fit.
bool line_lock_path(const char* lock_directory, const char* line_path, char* out, std::size_t capacity);

// The PID a lock file holds (decimal text, leading blanks allowed, as "%10d\n" writes it);
// 0 when there is no such file or it holds no PID.
long line_lock_holder(const char* lock_path);

// True when a process with this PID exists (kill(pid, 0) succeeds, or fails with EPERM).
bool process_alive(long pid);

enum class LineLock {
    taken,         // the file is ours: it holds this process's PID
    in_use,        // a live process holds it: the line is not ours to use
    without_file,  // no file of our own (the directory is missing or not writable), and none of a live process
};

// Takes the lock file at lock_path for this process, so that no two processes can both
// believe they hold it: the file is written whole under a temporary name, then linked to the
// lock name, which fails where that name exists. A stale file found there is removed and
// taken over; a file that holds no PID is given a moment to be written before it counts as
// stale. Every wait is bounded: a file that cannot be taken after a few rounds (another
// process keeps taking and removing it) counts as in use.
LineLock take_line_lock(const char* lock_path);

// Removes the lock file at lock_path if it holds this process's PID. Async-signal-safe.
void remove_line_lock(const char* lock_path);
