// SPDX-License-Identifier: MIT
#pragma once

// The simulated world of one fuzzed run: the update file in the working directory, the tick
// counter's start, the operator's keys, and behind the bridge a bootloader whose replies are
// dropped, changed, cut, padded, split and delayed, over a driver whose calls fail, move
// fewer bytes or take their time, all as the scenario says.

#include <cstdint>
#include <memory>

#include "tests/fuzz/scenario.h"
#include "tools/sim/bootloader_model.h"

namespace fuzz {

class HostileWorld {
public:
    // Resets the simulated platform and sets it up; `time_bound_ms` is the longest the run
    // may take in simulated time, beyond which it is stopped as hanging.
    HostileWorld(const Scenario& scenario, std::uint64_t time_bound_ms);
    HostileWorld(const HostileWorld&) = delete;
    HostileWorld& operator=(const HostileWorld&) = delete;

private:
    void reply(const std::uint8_t* bytes, std::size_t count, std::uint32_t delay_ms);
    std::optional<fake::CallRule> next_call_twist(const std::string& op);

    const Scenario& scenario_;
    std::uint64_t time_bound_ms_;
    std::unique_ptr<BootloaderModel> model_;
    std::size_t next_reply_twist_ = 0;
    std::size_t next_call_twist_ = 0;
    std::uint64_t call_count_ = 0;
};

// Writes the scenario's update file into the working directory, or removes it.
void place_update_file(const Scenario& scenario);

// Makes a fresh directory on a memory file system (or under /tmp) the working directory, once.
void enter_scratch_directory();

}  // namespace fuzz
