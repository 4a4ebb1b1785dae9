// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

// Our layer over the bridge chip's driver. Every operation returns a DriverStatus, 0 for
// success. One backend implements it per platform: a serial tty on Linux, the vendor's
// library loaded at run time on Windows, and a scripted device in the tests.

using DriverStatus = std::uint32_t;
using DriverHandle = void*;

inline constexpr DriverStatus driver_ok = 0;
inline constexpr DriverStatus driver_invalid_handle = 1;
inline constexpr DriverStatus driver_device_not_found = 2;
inline constexpr DriverStatus driver_device_not_opened = 3;
inline constexpr DriverStatus driver_io_error = 4;
inline constexpr DriverStatus driver_invalid_parameter = 6;

inline constexpr std::uint8_t driver_bits_8 = 8;
inline constexpr std::uint8_t driver_stop_bits_1 = 0;
inline constexpr std::uint8_t driver_parity_none = 0;
inline constexpr std::uint16_t driver_flow_none = 0;
inline constexpr std::uint32_t driver_purge_rx = 1;
inline constexpr std::uint32_t driver_purge_tx = 2;

// The read and write timeouts of a device just opened, until set_timeouts sets its own.
inline constexpr std::uint32_t driver_timeout_default_ms = 300;

// Opens the bridge device with this index in the driver's list. The first open that succeeds
// claims that bridge for the process, and the claim outlasts driver_close: a close and reopen
// within the run (the wake's) leaves no moment at which another process could take the bridge,
// and the reopen opens the bridge claimed, not whichever the list now names. An open fails,
// as for a device in use, while another process holds the claim.
DriverStatus driver_open(std::uint32_t index, DriverHandle* handle);
DriverStatus driver_close(DriverHandle handle);
// Gives up the claim of the first open, after the last close; nothing when there is none.
void driver_release_claim();
// Returns when n bytes have arrived or the read timeout has run out; *received of them were
// placed from the start of buffer.
DriverStatus driver_read(DriverHandle handle, std::uint8_t* buffer, std::uint32_t n, std::uint32_t* received);
// Returns when all n bytes were taken or the write timeout has run out.
DriverStatus driver_write(DriverHandle handle, const std::uint8_t* data, std::uint32_t n, std::uint32_t* written);
DriverStatus driver_reset_device(DriverHandle handle);
DriverStatus driver_set_baud_rate(DriverHandle handle, std::uint32_t baud);
DriverStatus driver_set_data_characteristics(DriverHandle handle, std::uint8_t data_bits, std::uint8_t stop_bits,
                                             std::uint8_t parity);
DriverStatus driver_set_flow_control(DriverHandle handle, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff);
DriverStatus driver_set_special_characters(DriverHandle handle, std::uint8_t event_char, std::uint8_t event_enabled,
                                           std::uint8_t error_char, std::uint8_t error_enabled);
DriverStatus driver_set_timeouts(DriverHandle handle, std::uint32_t read_ms, std::uint32_t write_ms);
DriverStatus driver_purge(DriverHandle handle, std::uint32_t mask);
