// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

// Sends a command with one driver write, never repeated. False when the driver reports a
// failure. The reply deadline is armed only when the whole command was taken; otherwise the
// wait that follows runs against the deadline as it was last armed.
bool write_command(const std::uint8_t* command, std::uint32_t length);
