// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>

// Which serial line on Linux is the bridge: the lines /dev/ttyUSB<n>, in numeric order,
// less those that another kernel driver than the bridge chip's drives. Other USB serial
// adapters (other makers' chips, the generic usb-serial driver) appear as ttyUSB<n> too.

// Where the search looks: the directory of device nodes (/dev) and the root of sysfs
// (/sys), whose class/tty/ttyUSB<n>/device/driver names each line's kernel driver.
struct BridgeRoots {
    const char* devices;
    const char* sysfs;
};

inline constexpr BridgeRoots system_bridge_roots{"/dev", "/sys"};

// The kernel driver of the bridge chip.
inline constexpr char bridge_kernel_driver[] = "ftdi_sio";

// Finds the bridge device with this index among the names ttyUSB<number> in roots.devices,
// in numeric order (ttyUSB2 before ttyUSB10), and writes its path. A line whose kernel
// driver sysfs names, and names other than bridge_kernel_driver, is passed over; a line
// that sysfs does not know (a symlink to a pseudo-terminal, a system without sysfs) counts.
// False when there is none.
bool find_bridge_device(const BridgeRoots& roots, std::uint32_t index, char* path, std::size_t path_capacity);
