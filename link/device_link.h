// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "link/driver.h"

// The one serial link of the process; closed at start.
struct DeviceLink {
    DriverHandle handle;
    bool open;
    DriverStatus last_status;  // of the most recent open, read or write
};

extern DeviceLink device_link;

inline constexpr std::uint32_t connect_baud = 1'500'000;   // connect step and wake
inline constexpr std::uint32_t bootloader_baud = 115'200;  // everything after the wake
inline constexpr std::uint32_t line_timeout_ms = 300;      // each driver read or write

// Opens bridge device 0.
DriverStatus open_link();
// Resets the open device and applies 8N1, no flow control, the given baud rate, the
// 300 ms timeouts, and empties both buffers. False at the first setting that fails.
bool configure_link(std::uint32_t baud);
// Closes the link if it is open; otherwise does nothing.
void close_link();
// close_link, then gives up the claim on the bridge that the first open took (see driver.h):
// the end of the run's hold on the device. Every ending after the connect step calls it.
void release_link();
// One driver write or read.
DriverStatus link_write(const std::uint8_t* data, std::uint32_t n, std::uint32_t* written);
DriverStatus link_read(std::uint8_t* buffer, std::uint32_t n, std::uint32_t* received);

// Back to the closed link of the start of a run.
void reset_device_link();
