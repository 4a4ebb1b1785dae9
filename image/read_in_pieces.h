// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

// The update file's read, as each platform's backend makes it: the platform's read requests,
// repeated for the rest only where one delivers less than the file holds.

// One read request of the platform: up to `count` bytes placed at `into`. Returns how many
// came, 0 at the end of the file, or a negative number for a read error.
using ReadRequest = std::int64_t (*)(std::uint8_t* into, std::uint32_t count);

// Reads up to `capacity` bytes into `into` with as many requests as it takes: until `size`
// bytes (what the file held when it was opened) or the capacity have come, or a request
// delivers nothing or fails; the bytes so far are what was read. No request is asked for more
// than the room left, and a request that reports more than it was asked for counts only that
// room, so nothing is ever placed or counted past into + capacity, whatever the requests do.
std::uint32_t read_in_pieces(ReadRequest request, std::uint8_t* into, std::uint32_t capacity, std::uint64_t size);
