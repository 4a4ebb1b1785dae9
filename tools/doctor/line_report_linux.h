// SPDX-License-Identifier: MIT
#pragma once

#include <cstdio>

#include "tools/doctor/line_access_linux.h"
#include "tools/doctor/verdict.h"

// Where the Linux report looks: the updater's own places (device nodes, sysfs, the lock
// directory) and those that show who holds a line and who may open it.
struct DoctorRoots {
    const char* devices;  // /dev
    const char* sysfs;    // /sys
    const char* locks;    // /var/lock
    const char* proc;     // /proc
    const char* etc;      // /etc, for passwd and group
};

inline constexpr DoctorRoots system_doctor_roots{"/dev", "/sys", "/var/lock", "/proc", "/etc"};

// Every /dev/ttyUSB<n> in the updater's order with its device number and driver, and for the
// line the updater would take: who may open it, who holds it, and its latency timer. With no
// such line, the bridge chip maker's USB devices that have none.
LineFinding report_linux_line(const DoctorRoots& roots, const SessionIdentity& session, std::FILE* out);
