// SPDX-License-Identifier: MIT
#include "image/crc16.h"

std::uint16_t image_crc16(const std::uint8_t* data, std::uint32_t count, std::uint16_t seed)
{
    std::uint32_t crc = seed;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The register's high byte meets the data byte. With seed 0 and byte 0x01 the index is 1,
        // so crc becomes 0x1021.
        const std::uint32_t index = ((crc >> 8) ^ data[i]) & 0xFFu;
        crc = (crc16_table[index] ^ (crc << 8)) & 0xFFFFu;
    }
    return static_cast<std::uint16_t>(crc);
}
