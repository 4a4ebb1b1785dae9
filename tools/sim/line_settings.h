// SPDX-License-Identifier: MIT
#pragma once

// The line settings the updater has put on the device's tty, as the simulator sees them
// from its side of the pseudo-terminal, in words: "115200 baud, 8N1, raw, no flow control".

#include <termios.h>

#include <string>

std::string describe_line_settings(const termios& settings);
