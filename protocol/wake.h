// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "flow/outcome.h"

inline constexpr std::uint32_t wake_attempt_limit = 3;
inline constexpr std::uint32_t reopen_pause_ms = 100;

// Sends the wake frame at 1,500,000 baud until the bootloader answers, three frames at most,
// then reopens the link at 115,200 baud. A missing answer is no failure; a failed write,
// reopen or configuration is.
Outcome wake_bootloader();

// Back to the empty reply buffer of the start of a run.
void reset_wake();
