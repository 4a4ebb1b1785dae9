// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

// The bootloader's fixed frames, sent and expected byte for byte.

// 'Z' 'Z' 'c' 0x00 and its CRC-16/XMODEM 0xDAE6, low byte first.
inline constexpr std::uint8_t wake_frame[6] = {0x5A, 0x5A, 0x63, 0x00, 0xE6, 0xDA};
// The answer begins 'Z' 'Z' 'd' 0x00; its two check bytes are not looked at.
inline constexpr std::uint8_t wake_answer_start[4] = {0x5A, 0x5A, 0x64, 0x00};
inline constexpr std::uint8_t version_query_command[4] = {0xA7, 0x0C, 0x94, 0x3E};
inline constexpr std::uint8_t erase_command[8] = {0x3D, 0xE2, 0x76, 0x41, 0xC5, 0x08, 0xB9, 0x1F};

inline constexpr std::uint8_t erase_taken = 0x0F;
inline constexpr std::uint8_t erase_finished = 0xF0;
inline constexpr std::uint32_t block_size = 512;
inline constexpr std::uint8_t verdict_echo_equal = 0x01;
inline constexpr std::uint8_t verdict_echo_differs = 0xFF;
inline constexpr std::uint8_t status_block_accepted = 0x80;
