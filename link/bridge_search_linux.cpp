// SPDX-License-Identifier: MIT
// Finding the bridge among the machine's USB serial lines, without allocating: the device
// directory is listed with getdents64 and each line's driver read with readlink, both into
// buffers of our own.

#include "link/bridge_search_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// Number after "ttyUSB", or -1 when the name is not ttyUSB<digits>.
long bridge_number(const char* name)
{
    static constexpr char prefix[] = "ttyUSB";
    if (std::strncmp(name, prefix, sizeof prefix - 1) != 0) {
        return -1;
    }
    const char* digits = name + sizeof prefix - 1;
    if (*digits == '\0' || std::strlen(digits) > 6) {
        return -1;
    }
    long number = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return -1;
        }
        number = number * 10 + (*p - '0');
    }
    return number;
}

// True when sysfs names the kernel driver of ttyUSB<number>, and names another than the
// bridge chip's. A line without a driver entry, or whose driver link leads nowhere or
// cannot be read, is not known to be another adapter.
bool driven_by_another_driver(const char* sysfs, long number)
{
    char link[512];
    const int length = std::snprintf(link, sizeof link, "%s/class/tty/ttyUSB%ld/device/driver", sysfs, number);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link) {
        return false;
    }
    struct stat driver_directory {};
    if (stat(link, &driver_directory) != 0 || !S_ISDIR(driver_directory.st_mode)) {
        return false;
    }
    char target[256];
    const ssize_t got = readlink(link, target, sizeof target);
    if (got <= 0 || static_cast<std::size_t>(got) >= sizeof target) {
        return false;
    }
    target[got] = '\0';
    const char* slash = std::strrchr(target, '/');
    const char* driver = slash != nullptr ? slash + 1 : target;
    return std::strcmp(driver, bridge_kernel_driver) != 0;
}

}  // namespace

bool find_bridge_device(const BridgeRoots& roots, std::uint32_t index, char* path, std::size_t path_capacity)
{
    // opendir would allocate its buffer on the heap.
    const int listing = open(roots.devices, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return false;
    }
    long numbers[256];
    std::size_t count = 0;
    alignas(dirent64) static char entries[8192];
    for (ssize_t got = getdents64(listing, entries, sizeof entries); got > 0;
         got = getdents64(listing, entries, sizeof entries)) {
        unsigned short record_length = 0;
        for (ssize_t at = 0; at < got; at += record_length) {
            std::memcpy(&record_length, entries + at + offsetof(dirent64, d_reclen), sizeof record_length);
            const long number = bridge_number(entries + at + offsetof(dirent64, d_name));
            if (number >= 0 && count < sizeof numbers / sizeof numbers[0] &&
                !driven_by_another_driver(roots.sysfs, number)) {
                numbers[count++] = number;
            }
            if (record_length == 0) {
                break;
            }
        }
    }
    close(listing);
    // The index-th smallest number, found by counting how many numbers lie below each.
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t below = 0;
        for (std::size_t j = 0; j < count; ++j) {
            below += numbers[j] < numbers[i] ? 1u : 0u;
        }
        if (below == index) {
            const int length = std::snprintf(path, path_capacity, "%s/ttyUSB%ld", roots.devices, numbers[i]);
            return length > 0 && static_cast<std::size_t>(length) < path_capacity;
        }
    }
    return false;
}
