// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>

// CRC-16, polynomial 0x1021, most significant bit first, no reflection, no final XOR.
// With seed 0 this is the CRC-16/XMODEM of the data.

constexpr std::array<std::uint32_t, 256> make_crc16_table()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t reg = i << 8;
        for (int step = 0; step < 8; ++step) {
            reg = (reg & 0x8000u) ? ((reg << 1) ^ 0x1021u) : (reg << 1);
            reg &= 0xFFFFu;
        }
        table[i] = reg;
    }
    return table;
}

// Entry i is the register after eight shift steps from i * 256; upper 16 bits are zero.
inline constexpr std::array<std::uint32_t, 256> crc16_table = make_crc16_table();

static_assert(crc16_table[0] == 0x0000 && crc16_table[1] == 0x1021 && crc16_table[2] == 0x2042);
static_assert(crc16_table[128] == 0x9188 && crc16_table[255] == 0x1EF0);

std::uint16_t image_crc16(const std::uint8_t* data, std::uint32_t count, std::uint16_t seed);
