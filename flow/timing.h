// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

// The platform's millisecond tick count, unsigned 32-bit, wrapping to 0; arbitrary start.
std::uint32_t tick_ms();

// Suspends the updater for at least the given number of milliseconds.
void pause_ms(std::uint32_t ms);
