// SPDX-License-Identifier: MIT
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>

// Who holds a line, where the system shows it without the line being opened: flock holders
// in /proc/locks, the line's lock file in the lock directory with its PID and whether that
// process runs, and the processes that have the line open (/proc/<pid>/fd). Exclusive mode
// cannot be seen from outside: only an open of the line would tell.

struct Holder {
    long pid;
    char name[64];  // its command name, "?" when /proc does not show it
};

struct HoldersFinding {
    Holder flock_holders[8];
    std::size_t flock_count;
    bool lock_file;  // the line's lock file is there
    char lock_path[512];
    long lock_pid;   // the PID it holds, 0 when it holds none
    bool lock_live;  // that process runs: the line is in use
    char lock_name[64];
    Holder openers[16];  // processes with the line open that hold no lock on it
    std::size_t opener_count;
    std::size_t unseen;  // processes of other users, whose open files only root can see
};

struct HolderRoots {
    const char* proc;
    const char* locks;
};

// Looks for the holders of the line at line_path (node: what stat says of it) and prints
// what it finds, one row each.
HoldersFinding report_holders(const HolderRoots& roots, const char* line_path, const struct stat& node, std::FILE* out);
