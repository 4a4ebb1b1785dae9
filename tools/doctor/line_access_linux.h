// SPDX-License-Identifier: MIT
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

// Whether the operator may open a line, judged from its mode, owner and group as stat shows
// them and the groups the session holds, as the kernel judges an open for reading and
// writing; and, when not, what would let them: the group to join, or to log in again.

// Who runs the report, as the kernel sees this session.
struct SessionIdentity {
    std::uint32_t uid;
    std::uint32_t groups[256];  // the effective group first, then the supplementary ones
    std::size_t group_count;
};

SessionIdentity this_session();

// The name etc/passwd gives the user, or "uid N".
void user_name(const char* etc, std::uint32_t uid, char* out, std::size_t capacity);
// The name etc/group gives the group, or its number.
void group_name(const char* etc, std::uint32_t gid, char* out, std::size_t capacity);

struct AccessFinding {
    bool may_open;
    char shown[256];  // the mode, owner and group, and why the operator may or may not open it
    char cause[512];  // when not: what stops the updater, and what to do about it
};

AccessFinding judge_access(const char* etc, const SessionIdentity& session, const struct stat& node,
                           const char* line_path);
