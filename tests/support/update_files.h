// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Update files for the tests, written into the test program's own scratch directory, which
// is its working directory from the first call on.

// Payload, version major and minor, and the check value over them, high byte first.
std::vector<std::uint8_t> make_update_file(const std::vector<std::uint8_t>& payload, std::uint8_t major,
                                           std::uint8_t minor);
// A payload of n bytes that differ from block to block.
std::vector<std::uint8_t> sample_payload(std::size_t n, std::uint32_t seed = 1);
void write_update_file(const std::vector<std::uint8_t>& bytes);
void remove_update_file();
// The scratch directory (created on first use).
const std::string& scratch_directory();
