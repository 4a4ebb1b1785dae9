// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Feeds the key decoder a stream of terminal bytes, arriving in pieces with pauses between
// some of them, the way the console reads it, and checks the key presses it makes of them.
// Empty when every invariant held; otherwise what went wrong.
std::string check_key_reader(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
