// SPDX-License-Identifier: MIT
#pragma once

#include "flow/outcome.h"

// The six ways a run ends. Each prints its texts, closes the link and gives up the claim on
// the bridge where that is its part (release_link), pauses one second or waits for a key
// press, and returns the process exit status:
// 1 after the success ending, 0 after every other.
inline constexpr int exit_status_success = 1;
inline constexpr int exit_status_otherwise = 0;
inline constexpr unsigned ending_pause_ms = 1000;

int file_missing_ending();
int file_damaged_ending();
int declined_ending();
int aborted_ending();
int exchange_failure_ending();
int success_ending();

// The ending for a phase's outcome other than Outcome::next.
int ending_for(Outcome outcome);
