// SPDX-License-Identifier: MIT
// A stand-in for the bridge chip's driver library, FTD2XX.DLL, for running the real Windows
// program against a device: behind it is the same bootloader model as in the other tests,
// on the real clock. It keeps its record in the program's working directory:
//   stand-in-calls.txt   one line for each open, close and setting call, with its arguments
//   stand-in-image.bin   the blocks the bootloader accepted, rewritten at every close
// Files there switch on failures:
//   stand-in-device-absent       every open fails as with no device attached
//   stand-in-wake-silent         the bootloader leaves the wake frames unanswered, so that
//                                the wake lasts its three waits
//   stand-in-slow-reopen         every open after the first takes 1.5 s before it takes the
//                                device, as a bridge slow to come back would: the device is
//                                nobody's for that long after a close
//   stand-in-latency-get-fails   reading the latency timer fails
//   stand-in-latency-set-fails   setting it fails
//   stand-in-unplug-at-block     the bridge is pulled out as the first 512-byte block is
//                                written: that write and every read and write after it fail
//                                at once
//   stand-in-unplug-after-block  the same right after that write went through
//   stand-in-unplug-at-verdict   the same as the verdict byte after that block is written
//   stand-in-unplug-after-verdict  the same right after that write went through
//   stand-in-failures-leave-counts  a failing read or write leaves its count of bytes as it
//                                was, as a library may that sets it only when it succeeds
//   stand-in-unplugged-slow      with either: each failing call takes 250 ms before it fails,
//                                as a library waiting out a USB timeout would
//   stand-in-second-device       the library lists a second device after the bridge
// After an unplug the close records how many reads and writes failed, how long the link
// went on calling after the unplug, how much processor time the program used meanwhile, when
// the last failed call came, and the longest pause between a failed call and the next.
// The bridge is one device on the machine, as with the real library: while a handle to it is
// open, in this process or in any other, every further open is refused.
// Its device list, read by name as the library's own list operations, shows the bridge as
// device 0, open while any process holds it; listing opens nothing and is logged as "list".

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "tools/sim/bootloader_model.h"

namespace {

using Status = std::uint32_t;
constexpr Status ok = 0;
constexpr Status invalid_handle = 1;
constexpr Status device_not_found = 2;
constexpr Status device_not_opened = 3;
constexpr Status io_error = 4;

constexpr std::uint32_t block_size = 512;

struct Incoming {
    std::uint8_t byte;
    std::uint64_t at_ms;
};

int handle_token;
bool is_open = false;
unsigned opens = 0;
// Held while our handle is open: a named object, so that other processes see the bridge in use.
HANDLE in_use_mark = nullptr;
constexpr char in_use_name[] = "veltrik-stand-in-bridge-in-use";
std::uint32_t read_timeout_ms = 300;
std::deque<Incoming> incoming;
std::unique_ptr<BootloaderModel> device;
// The chip's latency timer: it keeps its value across closes and opens. It starts at a value
// that is neither the library's default nor the updater's own, as if someone had set it earlier.
std::uint8_t latency_timer_ms = 7;

struct Unplug {
    bool done;
    std::uint64_t at_ms;
    std::uint64_t cpu_at_ms;
    unsigned failed_calls;
    std::uint64_t last_call_ms;  // when the last failed call came
    std::uint64_t returned_ms;   // when it returned
    std::uint64_t longest_pause_ms;
};

Unplug unplug{};
bool block_taken = false;  // the first block has been written: the next 1-byte write is its verdict

std::uint64_t now_ms()
{
    LARGE_INTEGER now{};
    LARGE_INTEGER frequency{};
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<std::uint64_t>(now.QuadPart) * 1000u / static_cast<std::uint64_t>(frequency.QuadPart);
}

void sleep_until(std::uint64_t end)
{
    for (std::uint64_t now = now_ms(); now < end; now = now_ms()) {
        Sleep(static_cast<DWORD>(end - now));
    }
}

bool switched_on(const char* name)
{
    return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}

// Where a failing call leaves the count alone, the count is set only once the call succeeds.
bool counts_set_first()
{
    return !switched_on("stand-in-failures-leave-counts");
}

// Processor time of the whole process, user and kernel.
std::uint64_t cpu_ms()
{
    FILETIME created{};
    FILETIME ended{};
    FILETIME kernel{};
    FILETIME user{};
    GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
    const auto ticks = [](const FILETIME& t) {
        return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return (ticks(kernel) + ticks(user)) / 10000u;  // 100 ns units
}

void pull_out()
{
    unplug = Unplug{true, now_ms(), cpu_ms(), 0, 0, 0, 0};
}

// A read or write on a bridge that is gone fails, at once or after 250 ms.
bool unplugged_call()
{
    if (unplug.done) {
        const std::uint64_t now = now_ms();
        if (unplug.failed_calls > 0) {
            unplug.longest_pause_ms = std::max(unplug.longest_pause_ms, now - unplug.returned_ms);
        }
        ++unplug.failed_calls;
        unplug.last_call_ms = now;
        if (switched_on("stand-in-unplugged-slow")) {
            sleep_until(now + 250);
        }
        unplug.returned_ms = now_ms();
    }
    return unplug.done;
}

void log_call(const std::string& line)
{
    if (std::FILE* file = std::fopen("stand-in-calls.txt", "ab")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

void save_image()
{
    if (std::FILE* file = std::fopen("stand-in-image.bin", "wb")) {
        const std::vector<std::uint8_t>& image = device->record().image;
        std::fwrite(image.data(), 1, image.size(), file);
        std::fclose(file);
    }
}

bool handle_ok(void* handle)
{
    return is_open && handle == &handle_token;
}

Status setting(void* handle, const std::string& line)
{
    log_call(line);
    return handle_ok(handle) ? ok : invalid_handle;
}

std::string numbers(std::initializer_list<unsigned> values)
{
    std::string text;
    for (const unsigned value : values) {
        text += ' ' + std::to_string(value);
    }
    return text;
}

// How many devices the list shows: none when the bridge is absent.
DWORD listed_devices()
{
    if (switched_on("stand-in-device-absent")) {
        return 0;
    }
    return switched_on("stand-in-second-device") ? 2 : 1;
}

}  // namespace

extern "C" {

Status WINAPI stand_in_open(std::uint32_t index, void** handle)
{
    log_call("open" + numbers({index}));
    *handle = nullptr;
    if (switched_on("stand-in-device-absent") || index != 0) {
        return device_not_found;
    }
    if (is_open) {
        return device_not_opened;
    }
    if (++opens > 1 && switched_on("stand-in-slow-reopen")) {
        Sleep(1500);
    }
    in_use_mark = CreateMutexA(nullptr, FALSE, in_use_name);
    if (in_use_mark == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        if (in_use_mark != nullptr) {
            CloseHandle(in_use_mark);
            in_use_mark = nullptr;
        }
        return device_not_opened;
    }
    if (!device) {
        // The bootloader lives on across closes and opens of the link, as a device does.
        BootloaderBehaviour behaviour;
        if (switched_on("stand-in-wake-silent")) {
            behaviour.wake_answers.clear();
        }
        device = std::make_unique<BootloaderModel>(
            behaviour, [](const std::uint8_t* bytes, std::size_t count, std::uint32_t delay_ms) {
                const std::uint64_t at = now_ms() + delay_ms;
                for (std::size_t i = 0; i < count; ++i) {
                    incoming.push_back(Incoming{bytes[i], at});
                }
            });
    }
    is_open = true;
    *handle = &handle_token;
    return ok;
}

Status WINAPI stand_in_close(void* handle)
{
    if (unplug.done) {
        log_call("unplugged: " + std::to_string(unplug.failed_calls) + " failed calls in " +
                 std::to_string(now_ms() - unplug.at_ms) + " ms, cpu " + std::to_string(cpu_ms() - unplug.cpu_at_ms) +
                 " ms, the last at " + std::to_string(unplug.last_call_ms - unplug.at_ms) +
                 " ms, the longest pause between them " + std::to_string(unplug.longest_pause_ms) + " ms");
    }
    log_call("close");
    if (!handle_ok(handle)) {
        return invalid_handle;
    }
    is_open = false;
    CloseHandle(in_use_mark);
    in_use_mark = nullptr;
    save_image();
    return ok;
}

// Returns when n bytes have come or the read timeout has run out.
Status WINAPI stand_in_read(void* handle, void* buffer, std::uint32_t n, std::uint32_t* received)
{
    if (counts_set_first()) {
        *received = 0;
    }
    if (!handle_ok(handle)) {
        return invalid_handle;
    }
    if (unplugged_call()) {
        return io_error;
    }
    *received = 0;
    const std::uint64_t end = now_ms() + read_timeout_ms;
    if (n > 0 && incoming.size() >= n && incoming[n - 1].at_ms <= end) {
        sleep_until(incoming[n - 1].at_ms);
    } else {
        sleep_until(end);
    }
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    const std::uint64_t now = now_ms();
    while (*received < n && !incoming.empty() && incoming.front().at_ms <= now) {
        bytes[(*received)++] = incoming.front().byte;
        incoming.pop_front();
    }
    return ok;
}

// The device takes every byte at once.
Status WINAPI stand_in_write(void* handle, void* data, std::uint32_t n, std::uint32_t* written)
{
    if (counts_set_first()) {
        *written = 0;
    }
    if (!handle_ok(handle)) {
        return invalid_handle;
    }
    const bool verdict = n == 1 && block_taken;
    if (!unplug.done && ((n == block_size && switched_on("stand-in-unplug-at-block")) ||
                         (verdict && switched_on("stand-in-unplug-at-verdict")))) {
        pull_out();
    }
    if (unplugged_call()) {
        return io_error;
    }
    *written = n;
    device->receive(static_cast<const std::uint8_t*>(data), n);
    block_taken = block_taken || n == block_size;
    if (!unplug.done && ((n == block_size && switched_on("stand-in-unplug-after-block")) ||
                         (verdict && switched_on("stand-in-unplug-after-verdict")))) {
        pull_out();
    }
    return ok;
}

Status WINAPI stand_in_reset_device(void* handle)
{
    return setting(handle, "reset");
}

Status WINAPI stand_in_set_baud_rate(void* handle, std::uint32_t baud)
{
    return setting(handle, "baud" + numbers({baud}));
}

Status WINAPI stand_in_set_data_characteristics(void* handle, std::uint8_t data_bits, std::uint8_t stop_bits,
                                                std::uint8_t parity)
{
    return setting(handle, "data" + numbers({data_bits, stop_bits, parity}));
}

Status WINAPI stand_in_set_flow_control(void* handle, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff)
{
    return setting(handle, "flow" + numbers({flow, xon, xoff}));
}

Status WINAPI stand_in_set_special_characters(void* handle, std::uint8_t event_char, std::uint8_t event_enabled,
                                              std::uint8_t error_char, std::uint8_t error_enabled)
{
    return setting(handle, "chars" + numbers({event_char, event_enabled, error_char, error_enabled}));
}

Status WINAPI stand_in_purge(void* handle, std::uint32_t mask)
{
    if ((mask & 1u) != 0) {  // what has arrived is dropped; what is on its way is not
        const std::uint64_t now = now_ms();
        while (!incoming.empty() && incoming.front().at_ms <= now) {
            incoming.pop_front();
        }
    }
    return setting(handle, "purge" + numbers({mask}));
}

Status WINAPI stand_in_set_timeouts(void* handle, std::uint32_t read_ms, std::uint32_t write_ms)
{
    read_timeout_ms = read_ms;
    return setting(handle, "timeouts" + numbers({read_ms, write_ms}));
}

// Exported by name only, as the library's optional operations.
Status WINAPI stand_in_get_latency_timer(void* handle, std::uint8_t* ms)
{
    log_call("get latency");
    if (!handle_ok(handle) || switched_on("stand-in-latency-get-fails")) {
        return io_error;
    }
    *ms = latency_timer_ms;
    return ok;
}

Status WINAPI stand_in_set_latency_timer(void* handle, std::uint8_t ms)
{
    log_call("latency" + numbers({ms}));
    if (!handle_ok(handle) || switched_on("stand-in-latency-set-fails")) {
        return io_error;
    }
    latency_timer_ms = ms;
    return ok;
}

// The device list, by name too: how many devices there are, and each one's details.
Status WINAPI stand_in_create_device_info_list(DWORD* count)
{
    log_call("list");
    *count = listed_devices();
    return ok;
}

Status WINAPI stand_in_get_device_info_detail(DWORD index, DWORD* flags, DWORD* type, DWORD* id, DWORD* location,
                                              char* serial_number, char* description, void** handle)
{
    if (index >= listed_devices()) {
        return device_not_found;
    }
    // Open in some process: ours, or another that holds the mark of the bridge in use.
    bool open = false;
    if (index == 0) {
        const HANDLE mark = OpenMutexA(SYNCHRONIZE, FALSE, in_use_name);
        open = is_open || mark != nullptr;
        if (mark != nullptr) {
            CloseHandle(mark);
        }
    }
    *flags = open ? 1 : 0;
    *type = 5;
    *id = 0x04036001;
    *location = 0x11 + index;
    std::snprintf(serial_number, 16, "STANDIN%lu", static_cast<unsigned long>(index));
    std::snprintf(description, 64, "%s", index == 0 ? "stand-in bridge" : "stand-in second bridge");
    *handle = nullptr;
    return ok;
}

}  // extern "C"
