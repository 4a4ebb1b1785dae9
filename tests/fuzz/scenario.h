// SPDX-License-Identifier: MIT
#pragma once

// Everything the outside world decides in one run of the updater, as a fuzzer's input
// chooses it: the update file, the tick counter's start, the device's answers and when they
// come, how each driver call behaves, and the operator's key presses.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fakes.h"
#include "tools/sim/bootloader_model.h"

namespace fuzz {

// The longest a single driver call may take in a scenario (a slow or stuck driver).
inline constexpr std::uint32_t longest_driver_call_ms = 2000;

// What happens to one reply of the device on its way to the updater.
struct ReplyTwist {
    enum class Action { pass, delay, drop, change_byte, truncate, append, replace, split };
    Action action = Action::pass;
    std::uint32_t delay_ms = 0;         // replaces the device's own delay (all but pass)
    std::uint32_t position = 0;         // change_byte, truncate, split
    std::uint8_t value = 0;             // change_byte: XORed in (never 0)
    std::vector<std::uint8_t> bytes;    // append, replace
    std::uint32_t second_delay_ms = 0;  // split: the delay of the second part
};

struct ScriptedKey {
    std::uint64_t at_ms;
    int code;  // a character, or fake::function_key
};

struct Scenario {
    std::uint32_t tick_start = 0;
    // Null: no file. Shared and never changed, so that a file at the capacity, made once, is
    // not copied for every run that uses it.
    std::shared_ptr<const std::vector<std::uint8_t>> update_file;
    bool device_present = true;
    std::vector<std::uint8_t> version_report{1, 0, 1, 0};
    std::vector<std::vector<std::uint8_t>> wake_answers;
    std::vector<ReplyTwist> reply_twists;  // one per device reply, in order
    bool silent_after_twists = false;      // once the twists are used up: silent, or as the device says
    std::vector<std::optional<fake::CallRule>> call_twists;  // one per driver call that has rules, in order
    std::vector<ScriptedKey> keys;                           // in order of arrival
};

// Whether a device may take a whole transfer at the 5,000,000-byte capacity. It takes seconds
// under the fuzzer's instrumentation, so the fuzzer turns it off (the device then falls
// silent once its twists are used up) and leaves it to the replay of the checked-in inputs.
extern bool whole_transfers_at_capacity;

Scenario decode_scenario(const std::uint8_t* data, std::size_t size);

// A short account of a scenario, for reports of a failing input.
std::string describe(const Scenario& scenario);

// The update file with this payload and version, its check value appended.
std::vector<std::uint8_t> good_update_file(std::vector<std::uint8_t> payload, std::uint8_t major, std::uint8_t minor);
// CRC-16, polynomial 0x1021, from its bit-by-bit definition (independently of the updater's).
std::uint16_t reference_crc16(const std::uint8_t* data, std::size_t count, std::uint16_t seed);

}  // namespace fuzz
