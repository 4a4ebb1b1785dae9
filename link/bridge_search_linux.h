// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>

// Which serial line on Linux is the bridge: the lines /dev/ttyUSB<n>, in numeric order,
// less those that another kernel driver than the bridge chip's drives. Other USB serial
// adapters (other makers' chips, the generic usb-serial driver) appear as ttyUSB<n> too.
//
// A line is known by its device number, not by its name: the node's major:minor leads to its
// entry in sysfs, /sys/dev/char/MAJOR:MINOR, whose device/driver names its kernel driver. The
// names in /dev need not be the kernel's (a container given one device under another name,
// with the host's sysfs; a node made by hand).

// Where the search looks: the directory of device nodes (/dev), the root of sysfs (/sys),
// and the directory of the serial lines' lock files (/var/lock; nullptr: none is used).
struct BridgeRoots {
    const char* devices;
    const char* sysfs;
    const char* locks;
};

inline constexpr BridgeRoots system_bridge_roots{"/dev", "/sys", "/var/lock"};

// The kernel driver of the bridge chip.
inline constexpr char bridge_kernel_driver[] = "ftdi_sio";

// One /dev/ttyUSB<n> as the search sees it.
struct BridgeCandidate {
    long number;               // n of /dev/ttyUSB<n>
    char path[256];            // the node's path under roots.devices
    bool is_character_device;  // stat found a character device node (through a symlink too)
    unsigned major, minor;     // its device number, when it is one
    char driver[64];           // the kernel driver sysfs names for major:minor; "" when sysfs knows none
    bool other_adapter;        // driven by another driver than the bridge chip's: passed over
};

// Calls visit for every /dev/ttyUSB<n> in the updater's order (numeric: ttyUSB2 before
// ttyUSB10), until visit returns false. A node that sysfs does not know (a symlink to a
// pseudo-terminal, a system without sysfs, a driver link that leads nowhere) is no other
// adapter. Names other than ttyUSB and a number without leading zeros are passed over, as are
// nodes whose path does not fit. No allocation.
void list_bridge_candidates(const BridgeRoots& roots, bool (*visit)(const BridgeCandidate&, void*), void* context);

// Finds the bridge device with this index among the candidates that are no other adapter,
// and writes its path. False when there is none, or when the path does not fit.
bool find_bridge_device(const BridgeRoots& roots, std::uint32_t index, char* path, std::size_t path_capacity);
