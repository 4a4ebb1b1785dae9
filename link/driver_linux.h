// SPDX-License-Identifier: MIT
#pragma once

// What the Linux backend adds to the driver layer.

// Makes driver_open use this path instead of searching /dev; nullptr searches again.
// For the developers' demo, which serves the device on a pseudo-terminal.
void use_bridge_device_path(const char* path);
