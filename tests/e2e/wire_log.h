// SPDX-License-Identifier: MIT
#pragma once

// The simulator's timed log of its line (veltrik-sim --wire-log), read back: what it took
// off the line and put on it, and when each block exchange ended, in nanoseconds of
// CLOCK_MONOTONIC, the clock the stall monitor reads too.

#include <cstdint>
#include <string>
#include <vector>

struct WireActivity {
    enum Kind { received, sent, exchange };
    Kind kind;
    std::int64_t at_ns;
    std::uint32_t count;  // bytes; 0 for an exchange
};

// The events of the log in path, in its order; empty when there is none. Lines that do not
// parse are skipped.
std::vector<WireActivity> read_wire_log(const std::string& path);

// When the block exchanges ended (their verdicts crossed the wire), in order.
std::vector<std::int64_t> exchange_ends(const std::vector<WireActivity>& wire);
