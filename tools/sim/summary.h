// SPDX-License-Identifier: MIT
#pragma once

// What the simulator prints when it stops: one "name: value" row per figure, so that
// people and scripts can read it alike.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/sim/device_server.h"

void print_summary(std::FILE* out, const DeviceServer& server, const std::string& image_path);

// The median time from one block exchange's end to the next one's, in milliseconds: what
// one exchange costs in a transfer, the updater's turnaround included. Negative with fewer
// than two exchanges.
double median_exchange_ms(const std::vector<std::int64_t>& exchange_ends_ns);
