// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "flow/outcome.h"

inline constexpr std::uint32_t erase_limit_ms = 5000;

// Has the bootloader erase the main firmware: the command, 0x0F within the reply deadline,
// 0xF0 within 5000 ms of it. Prints "Erase OK.\n" on success.
Outcome erase_main_firmware();
