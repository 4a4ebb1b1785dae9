// SPDX-License-Identifier: MIT
#pragma once

// The simulator's timed log of its line (--wire-log), for tests that judge timing from the
// device's side and find where an exchange stood still; written here and read back here. One event a line, times in nanoseconds on
// CLOCK_MONOTONIC (the clock every process of the machine shares):
//   received T N   N bytes taken off the pseudo-terminal at T
//   sent T N       N bytes put on it at T
//   exchange T     a block exchange ended: its verdict crossed the wire at T

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One thing the simulator did on its line, when it did it (CLOCK_MONOTONIC): bytes taken
// off the pseudo-terminal or put on it, or a block exchange whose verdict crossed the wire.
struct WireEvent {
    enum Kind { received, sent, exchange };
    Kind kind;
    std::int64_t at_ns;
    std::uint32_t count;  // bytes; 0 for an exchange
};

void print_wire_log(std::FILE* out, const std::vector<WireEvent>& events);
// False when the file cannot be written.
bool write_wire_log(const std::string& path, const std::vector<WireEvent>& events);

// The events of the log in path, in its order; empty when there is none. Lines that do not
// parse are skipped.
std::vector<WireEvent> read_wire_log(const std::string& path);

// When the block exchanges ended (their verdicts crossed the wire), in order.
std::vector<std::int64_t> exchange_ends(const std::vector<WireEvent>& wire);
