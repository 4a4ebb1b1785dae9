// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

// Waits against the one deadline. Each repeats the same single driver call, with the same
// buffer and count, until one call by itself has moved at least k bytes (true) or the
// deadline is reached after a call (false; tested first, so bytes that came in a call that
// ended at the deadline do not count). Counts of separate calls are never added, and the
// driver status of the calls is not acted on. They never arm the deadline.
bool poll_read(std::uint8_t* buffer, std::uint32_t n, std::uint32_t k);
bool poll_write(const std::uint8_t* data, std::uint32_t n, std::uint32_t k);
