// The bridge on Windows: the bridge chip's own driver library, FTD2XX.DLL, loaded at run
// time. Its operations are found by ordinal and called with the platform's standard calling
// convention. The library is looked for only in the system directory and in the program's
// own directory, never in the working directory or along PATH. Without the library, or with
// one that lacks an operation, no device can be opened.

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
};

Library library{};

// Until the link sets its own.
constexpr std::uint32_t line_timeout_default_ms = 300;

struct LineTimeouts {
    std::uint32_t read_ms;
    std::uint32_t write_ms;
};

LineTimeouts timeouts{line_timeout_default_ms, line_timeout_default_ms};

// The operation with this ordinal, or nullptr when the library does not export it.
template <typename Operation>
Operation find_operation(HMODULE module, WORD ordinal)
{
    const FARPROC found = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
    // Through the generic function pointer type, which converts to any other.
    return reinterpret_cast<Operation>(reinterpret_cast<void (*)()>(found));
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
    void* opened = nullptr;
    const DriverStatus status = library.open(index, &opened);
    if (status == driver_ok) {
        timeouts = LineTimeouts{line_timeout_default_ms, line_timeout_default_ms};
        *handle = opened;
    }
    return status;
}

// Every other operation is only ever called on a handle that driver_open gave out, so the
// library is loaded by then; the test keeps a stray call from jumping through a null pointer.

DriverStatus driver_close(DriverHandle handle)
{
    return library.module == nullptr ? driver_invalid_handle : library.close(handle);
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

DriverStatus driver_reset_device(DriverHandle handle)
{
    return library.module == nullptr ? driver_invalid_handle : library.reset_device(handle);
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
    const DriverStatus status = library.set_timeouts(handle, read_ms, write_ms);
    if (status == driver_ok) {
        timeouts = LineTimeouts{read_ms, write_ms};
    }
    return status;
}

DriverStatus driver_purge(DriverHandle handle, std::uint32_t mask)
{
    return library.module == nullptr ? driver_invalid_handle : library.purge(handle, mask);
}
