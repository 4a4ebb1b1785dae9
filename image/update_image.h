// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "image/firmware_version.h"

// The update file: payload, version major, version minor, check value high byte, low byte.
inline constexpr char update_file_name[] = "Veltrik.fwu";
inline constexpr std::uint32_t image_capacity = 5'000'000;  // most bytes loaded from the file
inline constexpr std::uint32_t image_zero_fill = 512;       // one block of zeros after the capacity
inline constexpr std::uint16_t image_crc_seed = 0x56A8;
inline constexpr std::uint32_t image_trailer_size = 4;  // version (2) and check value (2)

// The loaded update file. Bytes from `length` to the end of `data` are zero for the whole run,
// so every 512-byte block that starts below the payload length lies inside `data`.
struct UpdateImage {
    std::uint8_t data[image_capacity + image_zero_fill];
    std::uint32_t length;
};

// The one image of the process; read-only once checked.
extern UpdateImage update_image;

// Opens the update file in the working directory and reads up to image_capacity bytes with
// one read request. False when the file cannot be opened. The file stays open.
bool load_update_file();

// True when the CRC over all but the last two bytes matches the check value stored in them
// (high byte first); the file is then closed. A file shorter than the four trailer bytes fails.
bool check_update_image();

// Empties the image (loaded bytes back to zero, length 0) and closes the file if still open.
void reset_update_image();

// Accessors, meaningful when length is at least 4.
std::uint32_t payload_length(const UpdateImage& image);
FirmwareVersion new_version(const UpdateImage& image);
std::uint16_t stored_check_value(const UpdateImage& image);
