#pragma once

// What the simulator prints when it stops: one "name: value" row per figure, so that
// people and scripts can read it alike.

#include <cstdio>
#include <string>

#include "tools/sim/device_server.h"

void print_summary(std::FILE* out, const DeviceServer& server, const std::string& image_path);
