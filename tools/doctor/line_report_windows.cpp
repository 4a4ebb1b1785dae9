// SPDX-License-Identifier: MIT
// The device's part of the report on Windows: whether the bridge chip's driver library loads
// as veltrik-update loads it, and from where; the devices it lists, and which is device 0.
// The library's device list is read through two operations found by their exported names;
// no device is ever opened.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "link/driver.h"
#include "tools/doctor/line_report.h"
#include "tools/doctor/text.h"

namespace {

constexpr char library_name[] = "FTD2XX.DLL";

// The operations veltrik-update calls by ordinal: a library that lacks one is no driver to it.
constexpr WORD updater_ordinals[] = {1, 2, 3, 4, 6, 7, 8, 9, 15, 16, 17};

// The device list: how many devices the library finds (taking a fresh look), and for each
// index its flags, type, ID, location, serial number and description. It opens nothing.
using CreateDeviceInfoList = DriverStatus(WINAPI*)(DWORD* count);
using GetDeviceInfoDetail = DriverStatus(WINAPI*)(DWORD index, DWORD* flags, DWORD* type, DWORD* id, DWORD* location,
                                                  char* serial_number, char* description, void** handle);
// In a device's flags: some process has it open.
constexpr DWORD device_flag_open = 1;

template <typename Operation>
Operation find_by_name(HMODULE module, const char* name)
{
    return reinterpret_cast<Operation>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Loads the library as veltrik-update does and says from where; nullptr when it is not found.
HMODULE load_library(std::FILE* out)
{
    std::fprintf(out, "Driver library %s: ", library_name);
    const HMODULE module =
        LoadLibraryExA(library_name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    if (module == nullptr) {
        std::fputs("not found in the system directory nor beside this program\n", out);
    } else {
        char path[MAX_PATH];
        const DWORD length = GetModuleFileNameA(module, path, sizeof path);
        std::fprintf(out, "loaded from %s\n", length > 0 && length < sizeof path ? path : "(a path too long to show)");
    }
    if (GetFileAttributesA(library_name) != INVALID_FILE_ATTRIBUTES) {
        std::fprintf(out, "  the %s in the working directory is not used: veltrik-update does not look there\n",
                     library_name);
    }
    return module;
}

// The first operation veltrik-update needs that the library lacks, or 0.
WORD missing_operation(HMODULE module)
{
    for (const WORD ordinal : updater_ordinals) {
        if (GetProcAddress(module, MAKEINTRESOURCEA(ordinal)) == nullptr) {
            return ordinal;
        }
    }
    return 0;
}

struct ListedDevice {
    DWORD flags;
    char serial_number[64];
    char description[128];
};

void describe(const ListedDevice& device, char* out, std::size_t capacity)
{
    out[0] = '\0';
    append_text(out, capacity, "serial %s, \"%s\"", device.serial_number[0] != '\0' ? device.serial_number : "unknown",
                device.description);
}

}  // namespace

LineFinding report_line(std::FILE* out)
{
    LineFinding finding{LineReach::not_found, "device 0", "", ""};
    const HMODULE module = load_library(out);
    if (module == nullptr) {
        append_text(finding.cause, sizeof finding.cause,
                    "the bridge chip's driver library %s is not installed (veltrik-update looks for it in the "
                    "system directory and beside itself)",
                    library_name);
        return finding;
    }
    if (const WORD ordinal = missing_operation(module); ordinal != 0) {
        std::fprintf(out, "  it lacks operation %u, which veltrik-update uses: no device can be opened\n", ordinal);
        append_text(finding.cause, sizeof finding.cause,
                    "the driver library lacks operation %u, which veltrik-update uses", ordinal);
        FreeLibrary(module);
        return finding;
    }
    std::fputs("  it has every operation veltrik-update uses\n", out);

    const auto count_devices = find_by_name<CreateDeviceInfoList>(module, "FT_CreateDeviceInfoList");
    const auto device_detail = find_by_name<GetDeviceInfoDetail>(module, "FT_GetDeviceInfoDetail");
    DWORD count = 0;
    if (count_devices == nullptr || device_detail == nullptr || count_devices(&count) != driver_ok) {
        std::fputs("Devices the library lists: not known, the library does not list its devices\n", out);
        finding.reach = LineReach::unknown;
        append_text(finding.cause, sizeof finding.cause,
                    "the driver library does not list its devices, so whether device 0 is attached and free "
                    "cannot be seen without opening it");
        FreeLibrary(module);
        return finding;
    }
    std::fprintf(out, "Devices the library lists: %lu\n", static_cast<unsigned long>(count));
    ListedDevice first{};
    bool first_listed = false;
    for (DWORD index = 0; index < count; ++index) {
        ListedDevice device{};
        DWORD type = 0;
        DWORD id = 0;
        DWORD location = 0;
        void* no_handle = nullptr;
        std::fprintf(out, "  device %lu: ", static_cast<unsigned long>(index));
        if (device_detail(index, &device.flags, &type, &id, &location, device.serial_number, device.description,
                          &no_handle) != driver_ok) {
            std::fputs("the library gives no details\n", out);
            continue;
        }
        device.serial_number[sizeof device.serial_number - 1] = '\0';
        device.description[sizeof device.description - 1] = '\0';
        char shown[256];
        describe(device, shown, sizeof shown);
        std::fprintf(out, "%s, %s%s\n", shown,
                     (device.flags & device_flag_open) != 0 ? "open in another program" : "free",
                     index == 0 ? ": the device veltrik-update opens" : "");
        if (index == 0) {
            first = device;
            first_listed = true;
        }
    }
    FreeLibrary(module);

    if (count == 0) {
        append_text(finding.cause, sizeof finding.cause, "the driver library lists no device: none is attached");
        return finding;
    }
    if (!first_listed) {
        finding.reach = LineReach::unknown;
        append_text(finding.cause, sizeof finding.cause, "the driver library gives no details of device 0");
        return finding;
    }
    char shown[256];
    describe(first, shown, sizeof shown);
    finding.line[0] = '\0';
    append_text(finding.line, sizeof finding.line, "device 0 (%s)", shown);
    if ((first.flags & device_flag_open) != 0) {
        append_text(finding.cause, sizeof finding.cause, "device 0 (%s) is open in another program", shown);
        return finding;
    }
    finding.reach = LineReach::reachable;
    return finding;
}
