// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>

// What the Linux backend adds to the driver layer.

// Finds the bridge device with this index among the names ttyUSB<number> in dir, in
// numeric order (ttyUSB2 before ttyUSB10), and writes its path. False when there is none.
bool find_bridge_device(const char* dir, std::uint32_t index, char* path, std::size_t path_capacity);

// Makes driver_open use this path instead of searching /dev; nullptr searches again.
// For the developers' demo, which serves the device on a pseudo-terminal.
void use_bridge_device_path(const char* path);
