// SPDX-License-Identifier: MIT
// The bridge chip's driver library, FTD2XX.DLL, over a Windows serial port, for running the
// real Windows program against a device on the other end of a serial line (veltrik-sim under
// wine). Device 0 is the port named by VELTRIK_SERIAL_PORT (default COM99); there is no other.
// Each operation becomes the serial port call that has the same effect on the line:
//   open                      CreateFile, exclusive: fails with nothing behind the port name,
//                             and while the port is open already, here or in another process
//                             through this library (wine does not refuse a second open of a
//                             serial port, so the port is also marked taken by a named mutex)
//   baud, data, flow, chars   GetCommState / SetCommState
//   timeouts                  SetCommTimeouts: a read returns when its count has arrived or
//                             its timeout has run out, a write when all is sent or its timeout
//                             has run out
//   purge                     PurgeComm;  read, write: ReadFile, WriteFile
//   reset                     both buffers purged, the line binary with no flow control and
//                             no special characters, its speed and framing kept
//   latency timer             a remembered value (a serial port has none), 16 ms at first
// Every call, with its arguments and its result, is appended as one line to the file named
// by VELTRIK_DRIVER_LOG, when that is set.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "link/driver.h"  // the library's status codes, which the updater's layer shares

namespace {

HANDLE port = INVALID_HANDLE_VALUE;
HANDLE port_taken = nullptr;  // the named mutex that marks the port as open
std::uint8_t latency_timer_ms = 16;
std::FILE* log_file = nullptr;

// The variable from the process's environment as it is now.
std::string environment(const char* name)
{
    char value[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

std::string numbers(std::initializer_list<unsigned long> values)
{
    std::string text;
    for (const unsigned long value : values) {
        text += ' ' + std::to_string(value);
    }
    return text;
}

// One line per call: its name, its arguments, and after "->" its status (and what it gave).
DriverStatus logged(const std::string& call, DriverStatus status, const std::string& gave = "")
{
    if (log_file == nullptr) {
        const std::string path = environment("VELTRIK_DRIVER_LOG");
        if (path.empty() || (log_file = std::fopen(path.c_str(), "ab")) == nullptr) {
            return status;
        }
    }
    std::fprintf(log_file, "%s -> %lu%s\n", call.c_str(), static_cast<unsigned long>(status), gave.c_str());
    std::fflush(log_file);
    return status;
}

bool handle_ok(void* handle)
{
    return port != INVALID_HANDLE_VALUE && handle == port;
}

std::string port_path()
{
    const std::string name = environment("VELTRIK_SERIAL_PORT");
    return std::string("\\\\.\\") + (name.empty() ? "COM99" : name);
}

bool set_timeouts(std::uint32_t read_ms, std::uint32_t write_ms)
{
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 0;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = read_ms;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = write_ms;
    return SetCommTimeouts(port, &timeouts) != 0;
}

// Reads the port's settings, lets change() alter them, and sets them.
template <typename Change>
DriverStatus change_line(void* handle, Change change)
{
    if (!handle_ok(handle)) {
        return driver_invalid_handle;
    }
    DCB line{};
    line.DCBlength = sizeof line;
    if (!GetCommState(port, &line)) {
        return driver_io_error;
    }
    if (!change(line)) {
        return driver_invalid_parameter;
    }
    return SetCommState(port, &line) ? driver_ok : driver_io_error;
}

}  // namespace

extern "C" {

DriverStatus WINAPI serial_open(std::uint32_t index, void** handle)
{
    *handle = nullptr;
    const std::string call = "open" + numbers({index});
    if (index != 0) {
        return logged(call, driver_device_not_found);
    }
    if (port != INVALID_HANDLE_VALUE) {
        return logged(call, driver_device_not_opened, " (open already)");
    }
    const std::string path = port_path();
    const std::string mark = "veltrik-serial-port-taken-" + path.substr(4);
    port_taken = CreateMutexA(nullptr, FALSE, mark.c_str());
    if (port_taken == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        if (port_taken != nullptr) {
            CloseHandle(port_taken);
            port_taken = nullptr;
        }
        return logged(call, driver_device_not_opened, " " + path + " in use");
    }
    const HANDLE opened =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        CloseHandle(port_taken);
        port_taken = nullptr;
        const bool absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return logged(call, absent ? driver_device_not_found : driver_device_not_opened,
                      " " + path + " error" + numbers({error}));
    }
    port = opened;
    if (!set_timeouts(driver_timeout_default_ms, driver_timeout_default_ms)) {
        CloseHandle(port);
        port = INVALID_HANDLE_VALUE;
        CloseHandle(port_taken);
        port_taken = nullptr;
        return logged(call, driver_device_not_opened, " " + path + " timeouts refused");
    }
    *handle = port;
    return logged(call, driver_ok, " " + path);
}

DriverStatus WINAPI serial_close(void* handle)
{
    if (!handle_ok(handle)) {
        return logged("close", driver_invalid_handle);
    }
    CloseHandle(port);
    port = INVALID_HANDLE_VALUE;
    CloseHandle(port_taken);
    port_taken = nullptr;
    return logged("close", driver_ok, " latency timer" + numbers({latency_timer_ms}));
}

DriverStatus WINAPI serial_read(void* handle, void* buffer, std::uint32_t n, std::uint32_t* received)
{
    *received = 0;
    const std::string call = "read" + numbers({n});
    if (!handle_ok(handle)) {
        return logged(call, driver_invalid_handle);
    }
    DWORD got = 0;
    const bool read = ReadFile(port, buffer, n, &got, nullptr) != 0;
    *received = got;
    return logged(call, read ? driver_ok : driver_io_error, numbers({got}));
}

DriverStatus WINAPI serial_write(void* handle, void* data, std::uint32_t n, std::uint32_t* written)
{
    *written = 0;
    const std::string call = "write" + numbers({n});
    if (!handle_ok(handle)) {
        return logged(call, driver_invalid_handle);
    }
    DWORD sent = 0;
    const bool wrote = WriteFile(port, data, n, &sent, nullptr) != 0;
    *written = sent;
    return logged(call, wrote ? driver_ok : driver_io_error, numbers({sent}));
}

DriverStatus WINAPI serial_reset_device(void* handle)
{
    if (!handle_ok(handle)) {
        return logged("reset", driver_invalid_handle);
    }
    if (!PurgeComm(port, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR)) {
        return logged("reset", driver_io_error);
    }
    return logged("reset", change_line(handle, [](DCB& line) {
                      line.fBinary = TRUE;
                      line.fParity = FALSE;
                      line.fOutxCtsFlow = FALSE;
                      line.fOutxDsrFlow = FALSE;
                      line.fDtrControl = DTR_CONTROL_ENABLE;
                      line.fDsrSensitivity = FALSE;
                      line.fOutX = FALSE;
                      line.fInX = FALSE;
                      line.fErrorChar = FALSE;
                      line.fNull = FALSE;
                      line.fRtsControl = RTS_CONTROL_ENABLE;
                      line.fAbortOnError = FALSE;
                      line.EvtChar = 0;
                      line.ErrorChar = 0;
                      return true;
                  }));
}

DriverStatus WINAPI serial_set_baud_rate(void* handle, std::uint32_t baud)
{
    return logged("baud" + numbers({baud}), change_line(handle, [baud](DCB& line) {
                      line.BaudRate = baud;
                      return true;
                  }));
}

// The driver's stop bit codes are 0 (one) and 2 (two); its parity codes are the port's.
DriverStatus WINAPI serial_set_data_characteristics(void* handle, std::uint8_t data_bits, std::uint8_t stop_bits,
                                                    std::uint8_t parity)
{
    return logged("data" + numbers({data_bits, stop_bits, parity}),
                  change_line(handle, [data_bits, stop_bits, parity](DCB& line) {
                      if ((data_bits != 7 && data_bits != 8) || (stop_bits != 0 && stop_bits != 2) || parity > 4) {
                          return false;
                      }
                      line.ByteSize = data_bits;
                      line.StopBits = stop_bits == 0 ? ONESTOPBIT : TWOSTOPBITS;
                      line.Parity = parity;
                      line.fParity = parity != NOPARITY;
                      return true;
                  }));
}

// The driver's flow control codes: 0 none, 0x100 RTS/CTS, 0x200 DTR/DSR, 0x400 XON/XOFF.
DriverStatus WINAPI serial_set_flow_control(void* handle, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff)
{
    return logged("flow" + numbers({flow, xon, xoff}), change_line(handle, [flow, xon, xoff](DCB& line) {
                      if (flow != 0 && flow != 0x100 && flow != 0x200 && flow != 0x400) {
                          return false;
                      }
                      line.fOutxCtsFlow = flow == 0x100;
                      line.fRtsControl = flow == 0x100 ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
                      line.fOutxDsrFlow = flow == 0x200;
                      line.fDtrControl = flow == 0x200 ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
                      line.fOutX = flow == 0x400;
                      line.fInX = flow == 0x400;
                      line.XonChar = static_cast<char>(xon);
                      line.XoffChar = static_cast<char>(xoff);
                      return true;
                  }));
}

DriverStatus WINAPI serial_set_special_characters(void* handle, std::uint8_t event_char, std::uint8_t event_enabled,
                                                  std::uint8_t error_char, std::uint8_t error_enabled)
{
    return logged("chars" + numbers({event_char, event_enabled, error_char, error_enabled}),
                  change_line(handle, [=](DCB& line) {
                      line.EvtChar = static_cast<char>(event_enabled != 0 ? event_char : 0);
                      line.ErrorChar = static_cast<char>(error_char);
                      line.fErrorChar = error_enabled != 0;
                      return true;
                  }));
}

// The driver's purge codes: 1 what has been received, 2 what waits to be sent.
DriverStatus WINAPI serial_purge(void* handle, std::uint32_t mask)
{
    const std::string call = "purge" + numbers({mask});
    if (!handle_ok(handle)) {
        return logged(call, driver_invalid_handle);
    }
    DWORD flags = 0;
    flags |= (mask & 1u) != 0 ? PURGE_RXCLEAR : 0;
    flags |= (mask & 2u) != 0 ? PURGE_TXCLEAR : 0;
    return logged(call, flags == 0 || PurgeComm(port, flags) ? driver_ok : driver_io_error);
}

DriverStatus WINAPI serial_set_timeouts(void* handle, std::uint32_t read_ms, std::uint32_t write_ms)
{
    const std::string call = "timeouts" + numbers({read_ms, write_ms});
    if (!handle_ok(handle)) {
        return logged(call, driver_invalid_handle);
    }
    return logged(call, set_timeouts(read_ms, write_ms) ? driver_ok : driver_io_error);
}

DriverStatus WINAPI serial_get_latency_timer(void* handle, std::uint8_t* ms)
{
    if (!handle_ok(handle)) {
        return logged("get latency", driver_invalid_handle);
    }
    *ms = latency_timer_ms;
    return logged("get latency", driver_ok, numbers({*ms}));
}

DriverStatus WINAPI serial_set_latency_timer(void* handle, std::uint8_t ms)
{
    const std::string call = "latency" + numbers({ms});
    if (!handle_ok(handle)) {
        return logged(call, driver_invalid_handle);
    }
    if (ms < 1) {
        return logged(call, driver_invalid_parameter);
    }
    latency_timer_ms = ms;
    return logged(call, driver_ok);
}

}  // extern "C"
