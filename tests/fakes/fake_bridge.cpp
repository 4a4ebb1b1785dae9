// SPDX-License-Identifier: MIT
// The tests' bridge: a driver backend whose device is a script or a BootloaderModel, on the
// fake clock. Reads and writes behave as the driver promises: a read returns when its
// bytes have come or its timeout has run out, a write when its bytes were taken.

#include <algorithm>
#include <initializer_list>

#include "link/driver.h"
#include "tests/fakes/fake_state.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/line_queue.h"

namespace fake {
namespace {

// The driver's operations, as the calls record them.
enum Op {
    op_open,
    op_close,
    op_release,
    op_read,
    op_write,
    op_reset,
    op_baud,
    op_data,
    op_flow,
    op_chars,
    op_timeouts,
    op_purge,
    op_count
};
const std::string op_names[op_count] = {"open", "close", "release", "read",  "write",    "reset",
                                        "baud", "data",  "flow",    "chars", "timeouts", "purge"};

struct Bridge {
    bool present = true;
    bool open = false;
    std::uint32_t read_timeout_ms = driver_timeout_default_ms;
    std::uint32_t write_timeout_ms = driver_timeout_default_ms;
    DeviceInput device;
    std::vector<CallRule> rules;
    CallHook hook;
    std::optional<CallRule> hooked;  // the hook's rule for the call being made, if it gave one
    LineQueue incoming;
    // The calls made: the first call_count of call_pool. The pool's entries, and the strings
    // and vectors in them, are kept from run to run, so that recording a call allocates
    // nothing once the runs before have made as many calls with as many bytes.
    std::vector<DriverCall> call_pool;
    std::size_t call_count = 0;
    std::uint32_t calls_made[op_count] = {};  // per operation
    std::vector<std::uint8_t> sent;
};

Bridge bridge;
int handle_token;

// The rule for the call about to be made, if any.
const CallRule* rule_for(Op op)
{
    if (!bridge.rules.empty()) {
        const std::uint32_t nth = bridge.calls_made[op] + 1;
        for (const CallRule& rule : bridge.rules) {
            if (rule.op == op_names[op] && (rule.nth == 0 || rule.nth == nth)) {
                return &rule;
            }
        }
    }
    if (bridge.hook) {
        bridge.hooked = bridge.hook(op_names[op]);
        if (bridge.hooked) {
            return &*bridge.hooked;
        }
    }
    return nullptr;
}

DriverStatus record(Op op, std::uint64_t start, std::initializer_list<std::uint32_t> args, std::uint32_t moved,
                    DriverStatus status, const std::uint8_t* bytes = nullptr, std::uint32_t count = 0)
{
    if (bridge.call_count == bridge.call_pool.size()) {
        bridge.call_pool.emplace_back();
    }
    DriverCall& call = bridge.call_pool[bridge.call_count++];
    call.op = op_names[op];
    call.at_ms = start;
    call.end_ms = elapsed();
    call.args.assign(args);
    call.moved = moved;
    call.status = status;
    call.bytes.assign(bytes, bytes + count);
    ++bridge.calls_made[op];
    return status;
}

bool handle_ok(DriverHandle handle)
{
    return bridge.open && handle == &handle_token;
}

// A settings call: fails by rule, or on a closed handle.
DriverStatus setting(Op op, DriverHandle handle, std::initializer_list<std::uint32_t> args)
{
    const CallRule* rule = rule_for(op);
    DriverStatus status = handle_ok(handle) ? driver_ok : driver_invalid_handle;
    if (rule != nullptr && rule->status) {
        status = *rule->status;
    }
    return record(op, elapsed(), args, 0, status);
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
    bridge.incoming.deliver(bytes, count, at_ms);
}

std::span<const DriverCall> calls()
{
    return {bridge.call_pool.data(), bridge.call_count};
}

const std::vector<std::uint8_t>& sent_bytes()
{
    return bridge.sent;
}

std::vector<DriverCall> calls_of(const std::string& op)
{
    std::vector<DriverCall> found;
    for (const DriverCall& call : calls()) {
        if (call.op == op) {
            found.push_back(call);
        }
    }
    return found;
}

void reset_bridge()
{
    // Field by field, so that the storage of the calls, of the bytes on their way and of the
    // bytes sent is kept for the next run.
    bridge.present = true;
    bridge.open = false;
    bridge.read_timeout_ms = driver_timeout_default_ms;
    bridge.write_timeout_ms = driver_timeout_default_ms;
    bridge.device = nullptr;
    bridge.rules.clear();
    bridge.hook = nullptr;
    bridge.hooked.reset();
    bridge.incoming.clear();
    bridge.call_count = 0;
    std::fill(std::begin(bridge.calls_made), std::end(bridge.calls_made), 0);
    bridge.sent.clear();
}

void reset()
{
    reset_clock();
    reset_console();
    reset_bridge();
}

}  // namespace fake

using fake::bridge;

DriverStatus driver_open(std::uint32_t index, DriverHandle* handle)
{
    *handle = nullptr;
    const fake::CallRule* rule = fake::rule_for(fake::op_open);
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
    return fake::record(fake::op_open, fake::elapsed(), {index}, 0, status);
}

DriverStatus driver_close(DriverHandle handle)
{
    const DriverStatus status = fake::handle_ok(handle) ? driver_ok : driver_invalid_handle;
    bridge.open = false;
    return fake::record(fake::op_close, fake::elapsed(), {}, 0, status);
}

// The simulated bridge has no other process to keep out: giving up the claim is only recorded.
void driver_release_claim()
{
    fake::record(fake::op_release, fake::elapsed(), {}, 0, driver_ok);
}

DriverStatus driver_read(DriverHandle handle, std::uint8_t* buffer, std::uint32_t n, std::uint32_t* received)
{
    *received = 0;
    const std::uint64_t start = fake::elapsed();
    const fake::CallRule* rule = fake::rule_for(fake::op_read);
    if (!fake::handle_ok(handle)) {
        return fake::record(fake::op_read, start, {n}, 0, driver_invalid_handle);
    }
    if (rule != nullptr && rule->status) {
        if (rule->duration_ms) {
            fake::advance(*rule->duration_ms);
        }
        return fake::record(fake::op_read, start, {n}, 0, *rule->status);
    }
    const std::uint32_t wanted = rule != nullptr && rule->move_at_most ? std::min(n, *rule->move_at_most) : n;
    std::uint64_t end = start + bridge.read_timeout_ms;
    if (rule != nullptr && rule->duration_ms) {
        end = start + *rule->duration_ms;
    } else if (wanted > 0) {
        const std::optional<std::uint64_t> last_arrives = bridge.incoming.arrival_of(wanted);
        if (last_arrives && *last_arrives <= end) {
            end = std::max(start, *last_arrives);  // the wanted bytes came in time
        }
    }
    fake::advance(end - start);
    *received = bridge.incoming.take(buffer, wanted, end);
    return fake::record(fake::op_read, start, {n}, *received, driver_ok, buffer, *received);
}

DriverStatus driver_write(DriverHandle handle, const std::uint8_t* data, std::uint32_t n, std::uint32_t* written)
{
    *written = 0;
    const std::uint64_t start = fake::elapsed();
    const fake::CallRule* rule = fake::rule_for(fake::op_write);
    if (!fake::handle_ok(handle)) {
        return fake::record(fake::op_write, start, {n}, 0, driver_invalid_handle);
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
    fake::record(fake::op_write, start, {n}, taken, status, data, n);
    if (bridge.device && taken > 0) {
        bridge.device(data, taken);
    }
    return status;
}

DriverStatus driver_reset_device(DriverHandle handle)
{
    return fake::setting(fake::op_reset, handle, {});
}

DriverStatus driver_set_baud_rate(DriverHandle handle, std::uint32_t baud)
{
    return fake::setting(fake::op_baud, handle, {baud});
}

DriverStatus driver_set_data_characteristics(DriverHandle handle, std::uint8_t data_bits, std::uint8_t stop_bits,
                                             std::uint8_t parity)
{
    return fake::setting(fake::op_data, handle, {data_bits, stop_bits, parity});
}

DriverStatus driver_set_flow_control(DriverHandle handle, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff)
{
    return fake::setting(fake::op_flow, handle, {flow, xon, xoff});
}

DriverStatus driver_set_special_characters(DriverHandle handle, std::uint8_t event_char, std::uint8_t event_enabled,
                                           std::uint8_t error_char, std::uint8_t error_enabled)
{
    return fake::setting(fake::op_chars, handle, {event_char, event_enabled, error_char, error_enabled});
}

DriverStatus driver_set_timeouts(DriverHandle handle, std::uint32_t read_ms, std::uint32_t write_ms)
{
    const DriverStatus status = fake::setting(fake::op_timeouts, handle, {read_ms, write_ms});
    bridge.read_timeout_ms = read_ms;
    bridge.write_timeout_ms = write_ms;
    return status;
}

DriverStatus driver_purge(DriverHandle handle, std::uint32_t mask)
{
    if ((mask & driver_purge_rx) != 0) {  // what has arrived is dropped; what is on its way is not
        bridge.incoming.drop_arrived(fake::elapsed());
    }
    return fake::setting(fake::op_purge, handle, {mask});
}
