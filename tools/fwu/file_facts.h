// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "image/firmware_version.h"

// What the updater makes of an update file: the same load limit, layout and check, and
// what the transfer will send.

// Bits per character on the line: start bit, 8 data bits, stop bit, no parity.
inline constexpr std::uint32_t line_bits_per_byte = 10;
// One block exchange on the wire: the block, its echo, the verdict and the status byte.
inline constexpr std::uint32_t block_exchange_bytes = 512 + 512 + 1 + 1;

// The last block of a transfer: the rest of the payload, then as much of the version and
// check value as fits, then zeros up to the block size.
struct LastBlock {
    std::uint32_t payload_bytes;
    std::uint32_t trailer_bytes;
    std::uint32_t zero_bytes;
};

struct UpdateFileFacts {
    std::uint32_t loaded_length;  // bytes the updater loads: the file, up to its capacity
    bool has_trailer;             // at least the four bytes of version and check value
    // The rest is meaningful only with has_trailer.
    std::uint32_t payload_length;
    FirmwareVersion version;
    std::uint16_t stored_check;
    std::uint16_t computed_check;
    std::uint32_t blocks;
    LastBlock last_block;        // all zero when there is no block
    std::uint64_t wire_time_us;  // of all block exchanges at the bootloader's baud rate
};

// `loaded` holds the first `loaded_length` bytes of the file, at most the image capacity.
UpdateFileFacts inspect_update_file(const std::uint8_t* loaded, std::uint32_t loaded_length);

// True when the updater's check passes, so the updater goes on to the device.
bool update_file_accepted(const UpdateFileFacts& facts);
