// SPDX-License-Identifier: MIT
// The tests' bridge: a driver backend whose device is a script or a BootloaderModel, on the
// fake clock. Reads and writes behave as the driver promises: a read returns when its
// bytes have come or its timeout has run out, a write when its bytes were taken.

#include <algorithm>
#include <deque>
#include <map>

#include "link/driver.h"
#include "tests/fakes/fake_state.h"
#include "tests/fakes/fakes.h"

namespace fake {
namespace {

struct Incoming {
    std::uint8_t byte;
    std::uint64_t at_ms;
};

struct Bridge {
    bool present = true;
    bool open = false;
    std::uint32_t read_timeout_ms = 300;
    std::uint32_t write_timeout_ms = 300;
    DeviceInput device;
    std::vector<CallRule> rules;
    CallHook hook;
    std::optional<CallRule> hooked;  // the hook's rule for the call being made, if it gave one
    std::deque<Incoming> incoming;   // sorted by arrival
    std::vector<DriverCall> calls;
    std::map<std::string, std::uint32_t> calls_made;  // per operation
    std::vector<std::uint8_t> sent;
};

Bridge bridge;
int handle_token;

// The rule for the call about to be made, if any.
const CallRule* rule_for(const std::string& op)
{
    if (!bridge.rules.empty()) {
        const std::uint32_t nth = bridge.calls_made[op] + 1;
        for (const CallRule& rule : bridge.rules) {
            if (rule.op == op && (rule.nth == 0 || rule.nth == nth)) {
                return &rule;
            }
        }
    }
    if (bridge.hook) {
        bridge.hooked = bridge.hook(op);
        if (bridge.hooked) {
            return &*bridge.hooked;
        }
    }
    return nullptr;
}

DriverStatus record(const std::string& op, std::uint64_t start, std::vector<std::uint32_t> args, std::uint32_t moved,
                    DriverStatus status, std::vector<std::uint8_t> bytes = {})
{
    bridge.calls.push_back(DriverCall{op, start, elapsed(), std::move(args), moved, status, std::move(bytes)});
    ++bridge.calls_made[op];
    return status;
}

bool handle_ok(DriverHandle handle)
{
    return bridge.open && handle == &handle_token;
}

// A settings call: fails by rule, or on a closed handle.
DriverStatus setting(const std::string& op, DriverHandle handle, std::vector<std::uint32_t> args)
{
    const CallRule* rule = rule_for(op);
    DriverStatus status = handle_ok(handle) ? driver_ok : driver_invalid_handle;
    if (rule != nullptr && rule->status) {
        status = *rule->status;
    }
    return record(op, elapsed(), std::move(args), 0, status);
}

}  // namespace

void set_device_present(bool present)
{
    bridge.present = present;
}

void set_device(DeviceInput device)
{
    bridge.device = std::move(device);
}

void add_rule(CallRule rule)
{
    bridge.rules.push_back(std::move(rule));
}

void set_call_hook(CallHook hook)
{
    bridge.hook = std::move(hook);
}

void deliver(const std::uint8_t* bytes, std::size_t count, std::uint64_t at_ms)
{
    for (std::size_t i = 0; i < count; ++i) {
        const Incoming in{bytes[i], at_ms};
        if (bridge.incoming.empty() || bridge.incoming.back().at_ms <= at_ms) {
            bridge.incoming.push_back(in);
            continue;
        }
        const auto later = std::upper_bound(bridge.incoming.begin(), bridge.incoming.end(), at_ms,
                                            [](std::uint64_t t, const Incoming& x) { return t < x.at_ms; });
        bridge.incoming.insert(later, in);
    }
}

const std::vector<DriverCall>& calls()
{
    return bridge.calls;
}

const std::vector<std::uint8_t>& sent_bytes()
{
    return bridge.sent;
}

std::vector<DriverCall> calls_of(const std::string& op)
{
    std::vector<DriverCall> found;
    std::copy_if(bridge.calls.begin(), bridge.calls.end(), std::back_inserter(found),
                 [&](const DriverCall& c) { return c.op == op; });
    return found;
}

void reset_bridge()
{
    bridge = Bridge{};
}

void reset()
{
    clock_state = ClockState{};
    reset_console();
    reset_bridge();
}

}  // namespace fake

using fake::bridge;

DriverStatus driver_open(std::uint32_t index, DriverHandle* handle)
{
    *handle = nullptr;
    const fake::CallRule* rule = fake::rule_for("open");
    DriverStatus status = driver_ok;
    if (!bridge.present || index != 0) {
        status = driver_device_not_found;
    } else if (bridge.open) {
        status = driver_device_not_opened;
    }
    if (rule != nullptr && rule->status) {
        status = *rule->status;
    }
    if (status == driver_ok) {
        bridge.open = true;
        *handle = &fake::handle_token;
    }
    return fake::record("open", fake::elapsed(), {index}, 0, status);
}

DriverStatus driver_close(DriverHandle handle)
{
    const DriverStatus status = fake::handle_ok(handle) ? driver_ok : driver_invalid_handle;
    bridge.open = false;
    return fake::record("close", fake::elapsed(), {}, 0, status);
}

// The simulated bridge has no other process to keep out: giving up the claim is only recorded.
void driver_release_claim()
{
    fake::record("release", fake::elapsed(), {}, 0, driver_ok);
}

DriverStatus driver_read(DriverHandle handle, std::uint8_t* buffer, std::uint32_t n, std::uint32_t* received)
{
    *received = 0;
    const std::uint64_t start = fake::elapsed();
    const fake::CallRule* rule = fake::rule_for("read");
    if (!fake::handle_ok(handle)) {
        return fake::record("read", start, {n}, 0, driver_invalid_handle);
    }
    if (rule != nullptr && rule->status) {
        if (rule->duration_ms) {
            fake::advance(*rule->duration_ms);
        }
        return fake::record("read", start, {n}, 0, *rule->status);
    }
    const std::uint32_t wanted = rule != nullptr && rule->move_at_most ? std::min(n, *rule->move_at_most) : n;
    std::uint64_t end = start + bridge.read_timeout_ms;
    if (rule != nullptr && rule->duration_ms) {
        end = start + *rule->duration_ms;
    } else if (wanted > 0 && bridge.incoming.size() >= wanted && bridge.incoming[wanted - 1].at_ms <= end) {
        end = std::max(start, bridge.incoming[wanted - 1].at_ms);  // the wanted bytes came in time
    }
    fake::advance(end - start);
    while (*received < wanted && !bridge.incoming.empty() && bridge.incoming.front().at_ms <= end) {
        buffer[(*received)++] = bridge.incoming.front().byte;
        bridge.incoming.pop_front();
    }
    return fake::record("read", start, {n}, *received, driver_ok,
                        std::vector<std::uint8_t>(buffer, buffer + *received));
}

DriverStatus driver_write(DriverHandle handle, const std::uint8_t* data, std::uint32_t n, std::uint32_t* written)
{
    *written = 0;
    const std::uint64_t start = fake::elapsed();
    const fake::CallRule* rule = fake::rule_for("write");
    if (!fake::handle_ok(handle)) {
        return fake::record("write", start, {n}, 0, driver_invalid_handle);
    }
    DriverStatus status = driver_ok;
    std::uint32_t taken = n;
    if (rule != nullptr) {
        if (rule->status) {
            status = *rule->status;
            taken = 0;
        }
        if (rule->move_at_most) {
            taken = std::min(taken, *rule->move_at_most);
        }
        if (rule->duration_ms) {
            fake::advance(*rule->duration_ms);
        } else if (taken < n) {
            fake::advance(bridge.write_timeout_ms);  // the rest was not taken within the timeout
        }
    }
    bridge.sent.insert(bridge.sent.end(), data, data + taken);
    *written = taken;
    fake::record("write", start, {n}, taken, status, std::vector<std::uint8_t>(data, data + n));
    if (bridge.device && taken > 0) {
        bridge.device(data, taken);
    }
    return status;
}

DriverStatus driver_reset_device(DriverHandle handle)
{
    return fake::setting("reset", handle, {});
}

DriverStatus driver_set_baud_rate(DriverHandle handle, std::uint32_t baud)
{
    return fake::setting("baud", handle, {baud});
}

DriverStatus driver_set_data_characteristics(DriverHandle handle, std::uint8_t data_bits, std::uint8_t stop_bits,
                                             std::uint8_t parity)
{
    return fake::setting("data", handle, {data_bits, stop_bits, parity});
}

DriverStatus driver_set_flow_control(DriverHandle handle, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff)
{
    return fake::setting("flow", handle, {flow, xon, xoff});
}

DriverStatus driver_set_special_characters(DriverHandle handle, std::uint8_t event_char, std::uint8_t event_enabled,
                                           std::uint8_t error_char, std::uint8_t error_enabled)
{
    return fake::setting("chars", handle, {event_char, event_enabled, error_char, error_enabled});
}

DriverStatus driver_set_timeouts(DriverHandle handle, std::uint32_t read_ms, std::uint32_t write_ms)
{
    const DriverStatus status = fake::setting("timeouts", handle, {read_ms, write_ms});
    bridge.read_timeout_ms = read_ms;
    bridge.write_timeout_ms = write_ms;
    return status;
}

DriverStatus driver_purge(DriverHandle handle, std::uint32_t mask)
{
    if ((mask & driver_purge_rx) != 0) {  // what has arrived is dropped; what is on its way is not
        while (!bridge.incoming.empty() && bridge.incoming.front().at_ms <= fake::elapsed()) {
            bridge.incoming.pop_front();
        }
    }
    return fake::setting("purge", handle, {mask});
}
