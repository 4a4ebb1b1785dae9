// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Runs the whole updater once in the simulated world that the input describes and judges
// the run. Empty when every invariant held; otherwise what went wrong, with the scenario.
std::string check_whole_run(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
