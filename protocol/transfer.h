// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "flow/outcome.h"
#include "image/update_image.h"

inline constexpr std::uint32_t block_failure_limit = 20;

// Sends the payload in 512-byte blocks straight from the image storage. Each block is
// echoed, judged by a verdict byte and answered by a status byte; a refused block is sent
// again, and the 20th refusal of the transfer ends it. The progress line is rewritten when
// its figure changes, and a key press pending after an exchange aborts the transfer.
Outcome transfer_image(const UpdateImage& image);

void reset_transfer();
