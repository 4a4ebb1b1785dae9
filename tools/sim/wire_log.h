// SPDX-License-Identifier: MIT
#pragma once

// The simulator's timed log of its line, for tests that judge timing from the device's side
// and find where an exchange stood still. One event a line, times in nanoseconds on
// CLOCK_MONOTONIC (the clock every process of the machine shares):
//   received T N   N bytes taken off the pseudo-terminal at T
//   sent T N       N bytes put on it at T
//   exchange T     a block exchange ended: its verdict crossed the wire at T

#include <cstdio>
#include <string>
#include <vector>

#include "tools/sim/device_server.h"

void print_wire_log(std::FILE* out, const std::vector<WireEvent>& events);
// False when the file cannot be written.
bool write_wire_log(const std::string& path, const std::vector<WireEvent>& events);
