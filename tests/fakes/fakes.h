// SPDX-License-Identifier: MIT
#pragma once

// The tests' platform: a fake clock, console and bridge, controlled from here. A run
// against them costs no real time: pauses, key waits and driver timeouts move the clock.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "link/driver.h"

namespace fake {

// --- clock -----------------------------------------------------------------------------
// Time since the reset, in ms; the tick counter reads tick_start + elapsed, modulo 2^32.
std::uint64_t elapsed();
void advance(std::uint64_t ms);
void set_tick_start(std::uint32_t tick);
// Every pause_ms, in order.
const std::vector<std::uint32_t>& pauses();

// --- console ---------------------------------------------------------------------------
inline constexpr int function_key = -2;  // a key press that produces no character
inline constexpr int ctrl_c = 0x03;      // a key while the console is taken over, else a signal

// A key press that arrives at this elapsed time.
void press_key(std::uint64_t at_ms, int code);
// Everything written to the console; return_to_line_start shows as "\r".
const std::string& console_text();
// Key presses not yet read when the run ended.
std::size_t keys_left();
// Their codes, in order.
std::vector<int> unread_keys();
// True when Ctrl+C came while the console was not taken over (after console_close): the
// terminal made it a signal that ends the process, not a key, and it is not in the queue.
bool interrupted();
// True when a key wait found no key left to come (it would have waited for ever).
bool waited_for_missing_key();

// --- bridge ----------------------------------------------------------------------------
struct DriverCall {
    std::string op;                   // "open", "close", "release", "read", "write", "reset", "baud", ...
    std::uint64_t at_ms;              // when the call started
    std::uint64_t end_ms;             // when it returned
    std::vector<std::uint32_t> args;  // the operation's numeric arguments
    std::uint32_t moved;              // bytes read or written
    DriverStatus status;
    std::vector<std::uint8_t> bytes;  // write: all n bytes offered; read: the bytes received
};

// A scripted deviation for a driver operation's nth call (1-based; 0: every call).
struct CallRule {
    std::string op;
    std::uint32_t nth = 0;
    std::optional<DriverStatus> status = {};         // the call fails with this status
    std::optional<std::uint32_t> move_at_most = {};  // a write takes, or a read delivers, at most this
    std::optional<std::uint32_t> duration_ms = {};   // the call takes this long, whatever comes
};

// The device behind the bridge: receives what the updater writes (at the elapsed time of the
// write) and answers through deliver().
using DeviceInput = std::function<void(const std::uint8_t* bytes, std::size_t count)>;

// Decides the deviation of each driver call that no added rule covers (nullopt: none), for
// devices whose misbehaviour is chosen call by call, as by a fuzzer.
using CallHook = std::function<std::optional<CallRule>(const std::string& op)>;

void set_device_present(bool present);
void set_device(DeviceInput device);
void add_rule(CallRule rule);
void set_call_hook(CallHook hook);
// Bytes that reach the updater's side of the line at this elapsed time.
void deliver(const std::uint8_t* bytes, std::size_t count, std::uint64_t at_ms);

// The calls made since the reset, in order (valid until the next call or reset).
std::span<const DriverCall> calls();
// Every byte the bridge took for the device, in order.
const std::vector<std::uint8_t>& sent_bytes();
// The calls of one operation.
std::vector<DriverCall> calls_of(const std::string& op);

// Back to a fresh simulated world: clock at 0, no keys, no text, device present, no rules.
void reset();

}  // namespace fake
