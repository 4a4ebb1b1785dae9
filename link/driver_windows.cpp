// SPDX-License-Identifier: MIT
// The bridge on Windows: the bridge chip's own driver library, FTD2XX.DLL, loaded at run
// time. Its operations are found by ordinal and called with the platform's standard calling
// convention. The library is looked for only in the system directory and in the program's
// own directory, never in the working directory or along PATH. Without the library, or with
// one that lacks an operation, no device can be opened.
//
// Two more operations, found by their exported names, read and set the chip's latency timer:
// how long it holds a short run of received bytes before handing them over. While the link
// is open the timer is kept at 2 ms, so that each echo tail and status byte arrives at once
// instead of after the library's default of 16 ms; the value found is put back before the
// close. Best effort: a library without them, or a call that fails, leaves the timer alone.
//
// The library keeps a device to the process that has it open, but only while it is open: in
// the 100 ms between the wake's close and reopen, another program could open the bridge and
// the reopen would fail in the middle of the session. So the first open of a run claims the
// bridge first, with a named mutex that every run of the updater on this machine takes before
// the library's open and holds until driver_release_claim: a second updater finds it owned and
// is refused before it asks the library for anything. A run that ended without giving it back
// leaves it abandoned, and the next run takes it over.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "flow/timing.h"
#include "link/driver.h"

namespace {

// The library's operations as it exports them: the device handle first, counts and the
// baud rate 32-bit, line settings 8-bit, the flow control code 16-bit.
using OpenByIndex = DriverStatus(WINAPI*)(std::uint32_t index, void** handle);
using Close = DriverStatus(WINAPI*)(void* handle);
using Read = DriverStatus(WINAPI*)(void* handle, void* buffer, std::uint32_t n, std::uint32_t* received);
using Write = DriverStatus(WINAPI*)(void* handle, void* data, std::uint32_t n, std::uint32_t* written);
using ResetDevice = DriverStatus(WINAPI*)(void* handle);
using SetBaudRate = DriverStatus(WINAPI*)(void* handle, std::uint32_t baud);
using SetDataCharacteristics = DriverStatus(WINAPI*)(void* handle, std::uint8_t data_bits, std::uint8_t stop_bits,
                                                     std::uint8_t parity);
using SetFlowControl = DriverStatus(WINAPI*)(void* handle, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff);
using SetSpecialCharacters = DriverStatus(WINAPI*)(void* handle, std::uint8_t event_char, std::uint8_t event_enabled,
                                                   std::uint8_t error_char, std::uint8_t error_enabled);
using Purge = DriverStatus(WINAPI*)(void* handle, std::uint32_t mask);
using SetTimeouts = DriverStatus(WINAPI*)(void* handle, std::uint32_t read_ms, std::uint32_t write_ms);
using GetLatencyTimer = DriverStatus(WINAPI*)(void* handle, std::uint8_t* ms);
using SetLatencyTimer = DriverStatus(WINAPI*)(void* handle, std::uint8_t ms);

constexpr const char* library_name = "FTD2XX.DLL";

struct Library {
    HMODULE module;
    OpenByIndex open;
    Close close;
    Read read;
    Write write;
    ResetDevice reset_device;
    SetBaudRate set_baud_rate;
    SetDataCharacteristics set_data_characteristics;
    SetFlowControl set_flow_control;
    SetSpecialCharacters set_special_characters;
    Purge purge;
    SetTimeouts set_timeouts;
    GetLatencyTimer get_latency_timer;  // both optional
    SetLatencyTimer set_latency_timer;
};

Library library{};

struct LineTimeouts {
    std::uint32_t read_ms;
    std::uint32_t write_ms;
};

LineTimeouts timeouts{driver_timeout_default_ms, driver_timeout_default_ms};

constexpr std::uint8_t latency_timer_wanted_ms = 2;

struct LatencyTimer {
    bool found;  // the value the open device had is known
    std::uint8_t found_ms;
    bool changed;  // a set went through: found_ms must be put back
};

LatencyTimer latency{};

// In the machine's global namespace, so that updaters of other sessions and users see it too.
constexpr const char* claim_name = "Global\\veltrik-update bridge claim";
HANDLE claim = nullptr;

// Takes the claim, or finds it held by this run already; false while another process owns it
// (or, when another user created it, may not even open it).
bool claim_bridge()
{
    if (claim != nullptr) {
        return true;
    }
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, claim_name);
    if (mutex == nullptr) {
        return false;
    }
    const DWORD taken = WaitForSingleObject(mutex, 0);
    if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return false;
    }
    claim = mutex;
    return true;
}

// The operation exported under this name or ordinal (MAKEINTRESOURCEA), or nullptr when the
// library does not export it.
template <typename Operation>
Operation find_operation(HMODULE module, LPCSTR name_or_ordinal)
{
    const FARPROC found = GetProcAddress(module, name_or_ordinal);
    // Through the generic function pointer type, which converts to any other.
    return reinterpret_cast<Operation>(reinterpret_cast<void (*)()>(found));
}

template <typename Operation>
Operation find_operation(HMODULE module, WORD ordinal)
{
    return find_operation<Operation>(module, MAKEINTRESOURCEA(ordinal));
}

// Loads the library and finds every operation, once; false while either is missing (a later
// open tries again).
bool library_loaded()
{
    if (library.module != nullptr) {
        return true;
    }
    const HMODULE module =
        LoadLibraryExA(library_name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    if (module == nullptr) {
        return false;
    }
    Library found{};
    found.module = module;
    found.open = find_operation<OpenByIndex>(module, 1);
    found.close = find_operation<Close>(module, 2);
    found.read = find_operation<Read>(module, 3);
    found.write = find_operation<Write>(module, 4);
    found.reset_device = find_operation<ResetDevice>(module, 6);
    found.set_baud_rate = find_operation<SetBaudRate>(module, 7);
    found.set_data_characteristics = find_operation<SetDataCharacteristics>(module, 8);
    found.set_flow_control = find_operation<SetFlowControl>(module, 9);
    found.set_special_characters = find_operation<SetSpecialCharacters>(module, 15);
    found.purge = find_operation<Purge>(module, 16);
    found.set_timeouts = find_operation<SetTimeouts>(module, 17);
    found.get_latency_timer = find_operation<GetLatencyTimer>(module, "FT_GetLatencyTimer");
    found.set_latency_timer = find_operation<SetLatencyTimer>(module, "FT_SetLatencyTimer");
    const bool complete = found.open != nullptr && found.close != nullptr && found.read != nullptr &&
                          found.write != nullptr && found.reset_device != nullptr && found.set_baud_rate != nullptr &&
                          found.set_data_characteristics != nullptr && found.set_flow_control != nullptr &&
                          found.set_special_characters != nullptr && found.purge != nullptr &&
                          found.set_timeouts != nullptr;
    if (!complete) {
        FreeLibrary(module);
        return false;
    }
    library = found;
    return true;
}

// Sets the low latency timer, as long as there is a value to put back later.
void set_low_latency(void* handle)
{
    if (latency.found && library.set_latency_timer(handle, latency_timer_wanted_ms) == driver_ok) {
        latency.changed = true;
    }
}

// Remembers the open device's latency timer and lowers it; without a value to put back
// later the timer is not touched.
void lower_latency_timer(void* handle)
{
    latency = LatencyTimer{};
    if (library.get_latency_timer == nullptr || library.set_latency_timer == nullptr) {
        return;
    }
    std::uint8_t found_ms = 0;
    if (library.get_latency_timer(handle, &found_ms) != driver_ok) {
        return;
    }
    latency.found = true;
    latency.found_ms = found_ms;
    set_low_latency(handle);
}

void restore_latency_timer(void* handle)
{
    if (latency.changed) {
        (void)library.set_latency_timer(handle, latency.found_ms);
    }
    latency = LatencyTimer{};
}

// A read or write that fails before its timeout has run out (an unplugged bridge fails at
// once) takes the rest of the timeout, so that the link's waits, which repeat the call until
// their deadline, never spin. Every call still returns within about one timeout.
DriverStatus wait_out_failure(DriverStatus status, std::uint32_t started_ms, std::uint32_t timeout_ms)
{
    if (status != driver_ok) {
        const std::uint32_t elapsed = tick_ms() - started_ms;
        if (elapsed < timeout_ms) {
            pause_ms(timeout_ms - elapsed);
        }
    }
    return status;
}

}  // namespace

DriverStatus driver_open(std::uint32_t index, DriverHandle* handle)
{
    *handle = nullptr;
    if (!library_loaded()) {
        return driver_device_not_found;
    }
    const bool claimed_before = claim != nullptr;
    if (!claim_bridge()) {
        return driver_device_not_opened;  // another updater's run holds the bridge
    }
    void* opened = nullptr;
    const DriverStatus status = library.open(index, &opened);
    if (status == driver_ok) {
        timeouts = LineTimeouts{driver_timeout_default_ms, driver_timeout_default_ms};
        lower_latency_timer(opened);
        *handle = opened;
    } else if (!claimed_before) {
        driver_release_claim();  // the claim belongs to an open that went through
    }
    return status;
}

// Every other operation is only ever called on a handle that driver_open gave out, so the
// library is loaded by then; the test keeps a stray call from jumping through a null pointer.

DriverStatus driver_close(DriverHandle handle)
{
    if (library.module == nullptr) {
        return driver_invalid_handle;
    }
    restore_latency_timer(handle);
    return library.close(handle);
}

void driver_release_claim()
{
    if (claim != nullptr) {
        ReleaseMutex(claim);
        CloseHandle(claim);
        claim = nullptr;
    }
}

DriverStatus driver_read(DriverHandle handle, std::uint8_t* buffer, std::uint32_t n, std::uint32_t* received)
{
    *received = 0;
    const std::uint32_t started_ms = tick_ms();
    const DriverStatus status =
        library.module == nullptr ? driver_invalid_handle : library.read(handle, buffer, n, received);
    return wait_out_failure(status, started_ms, timeouts.read_ms);
}

DriverStatus driver_write(DriverHandle handle, const std::uint8_t* data, std::uint32_t n, std::uint32_t* written)
{
    *written = 0;
    const std::uint32_t started_ms = tick_ms();
    // The library takes a plain pointer but only reads the data.
    const DriverStatus status = library.module == nullptr
                                    ? driver_invalid_handle
                                    : library.write(handle, const_cast<std::uint8_t*>(data), n, written);
    return wait_out_failure(status, started_ms, timeouts.write_ms);
}

// The latency timer is lowered when the device opens, and again after every reset: whether
// the chip's reset also puts its latency timer back to the default is not something the
// link may rely on, and the reset comes first when the link is configured, so lowering it
// afterwards keeps it low for every exchange whichever way the chip behaves.
DriverStatus driver_reset_device(DriverHandle handle)
{
    if (library.module == nullptr) {
        return driver_invalid_handle;
    }
    const DriverStatus status = library.reset_device(handle);
    if (status == driver_ok) {
        set_low_latency(handle);
    }
    return status;
}

DriverStatus driver_set_baud_rate(DriverHandle handle, std::uint32_t baud)
{
    return library.module == nullptr ? driver_invalid_handle : library.set_baud_rate(handle, baud);
}

DriverStatus driver_set_data_characteristics(DriverHandle handle, std::uint8_t data_bits, std::uint8_t stop_bits,
                                             std::uint8_t parity)
{
    return library.module == nullptr ? driver_invalid_handle
                                     : library.set_data_characteristics(handle, data_bits, stop_bits, parity);
}

DriverStatus driver_set_flow_control(DriverHandle handle, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff)
{
    return library.module == nullptr ? driver_invalid_handle : library.set_flow_control(handle, flow, xon, xoff);
}

DriverStatus driver_set_special_characters(DriverHandle handle, std::uint8_t event_char, std::uint8_t event_enabled,
                                           std::uint8_t error_char, std::uint8_t error_enabled)
{
    return library.module == nullptr
               ? driver_invalid_handle
               : library.set_special_characters(handle, event_char, event_enabled, error_char, error_enabled);
}

DriverStatus driver_set_timeouts(DriverHandle handle, std::uint32_t read_ms, std::uint32_t write_ms)
{
    if (library.module == nullptr) {
        return driver_invalid_handle;
    }
    const DriverStatus taken = library.set_timeouts(handle, read_ms, write_ms);
    if (taken == driver_ok) {
        timeouts = LineTimeouts{read_ms, write_ms};
    }
    return taken;
}

DriverStatus driver_purge(DriverHandle handle, std::uint32_t mask)
{
    return library.module == nullptr ? driver_invalid_handle : library.purge(handle, mask);
}
