// SPDX-License-Identifier: MIT
// Finding the bridge among the machine's USB serial lines, without allocating: the device
// directory is listed with getdents64 and each line's driver read with readlink, both into
// buffers of our own.

#include "link/bridge_search_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// The most lines looked at; more ttyUSB<n> than this on one machine are passed over.
constexpr std::size_t most_lines = 256;

// Number after "ttyUSB", or -1 when the name is not ttyUSB<digits> as the kernel writes it
// (no leading zero: ttyUSB01 is no name of ttyUSB1).
long bridge_number(const char* name)
{
    static constexpr char prefix[] = "ttyUSB";
    if (std::strncmp(name, prefix, sizeof prefix - 1) != 0) {
        return -1;
    }
    const char* digits = name + sizeof prefix - 1;
    const std::size_t length = std::strlen(digits);
    if (length == 0 || length > 6 || (digits[0] == '0' && length > 1)) {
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

// Writes into driver, which arrives empty, the kernel driver that sysfs names for the character
// device major:minor, cut short where it does not fit; leaves it empty when sysfs knows none:
// no entry, no driver link, or one that leads nowhere or cannot be read.
void read_driver(const char* sysfs, unsigned major, unsigned minor, char* driver, std::size_t capacity)
{
    char link[512];
    const int length = std::snprintf(link, sizeof link, "%s/dev/char/%u:%u/device/driver", sysfs, major, minor);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link) {
        return;
    }
    struct stat driver_directory {};
    if (stat(link, &driver_directory) != 0 || !S_ISDIR(driver_directory.st_mode)) {
        return;
    }
    char target[256];
    const ssize_t got = readlink(link, target, sizeof target);
    if (got <= 0 || static_cast<std::size_t>(got) >= sizeof target) {
        return;
    }
    target[got] = '\0';
    const char* slash = std::strrchr(target, '/');
    const char* name = slash != nullptr ? slash + 1 : target;
    const std::size_t kept = std::min(std::strlen(name), capacity - 1);
    std::memcpy(driver, name, kept);
    driver[kept] = '\0';
}

// Fills the zeroed candidate line with ttyUSB<number> under roots.devices; false when its path
// does not fit. What a node that is no character device lacks stays zero.
bool describe_line(const BridgeRoots& roots, long number, BridgeCandidate* line)
{
    line->number = number;
    const int length = std::snprintf(line->path, sizeof line->path, "%s/ttyUSB%ld", roots.devices, number);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof line->path) {
        return false;
    }
    struct stat node {};
    if (stat(line->path, &node) == 0 && S_ISCHR(node.st_mode)) {
        line->is_character_device = true;
        line->major = major(node.st_rdev);
        line->minor = minor(node.st_rdev);
        read_driver(roots.sysfs, line->major, line->minor, line->driver, sizeof line->driver);
    }
    line->other_adapter = line->driver[0] != '\0' && std::strcmp(line->driver, bridge_kernel_driver) != 0;
    return true;
}

// The numbers n of the names ttyUSB<n> in the directory, at most `capacity` of them; how many.
std::size_t list_line_numbers(const char* devices, long* numbers, std::size_t capacity)
{
    // opendir would allocate its buffer on the heap.
    const int listing = open(devices, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return 0;
    }
    std::size_t count = 0;
    alignas(dirent64) static char entries[8192];
    for (ssize_t got = getdents64(listing, entries, sizeof entries); got > 0;
         got = getdents64(listing, entries, sizeof entries)) {
        unsigned short record_length = 0;
        for (ssize_t at = 0; at < got; at += record_length) {
            std::memcpy(&record_length, entries + at + offsetof(dirent64, d_reclen), sizeof record_length);
            const long number = bridge_number(entries + at + offsetof(dirent64, d_name));
            if (number >= 0 && count < capacity) {
                numbers[count++] = number;
            }
            if (record_length == 0) {
                break;
            }
        }
    }
    close(listing);
    return count;
}

struct IndexSearch {
    std::uint32_t index;
    std::uint32_t bridges_seen;
    char* path;
    std::size_t path_capacity;
    bool found;
};

bool take_index_th_bridge(const BridgeCandidate& line, void* context)
{
    auto* search = static_cast<IndexSearch*>(context);
    if (line.other_adapter) {
        return true;
    }
    if (search->bridges_seen++ != search->index) {
        return true;
    }
    const int length = std::snprintf(search->path, search->path_capacity, "%s", line.path);
    search->found = length > 0 && static_cast<std::size_t>(length) < search->path_capacity;
    return false;  // the lines after it need no look
}

}  // namespace

void list_bridge_candidates(const BridgeRoots& roots, bool (*visit)(const BridgeCandidate&, void*), void* context)
{
    long numbers[most_lines];
    const std::size_t count = list_line_numbers(roots.devices, numbers, most_lines);
    for (std::size_t i = 1; i < count; ++i) {
        const long number = numbers[i];
        std::size_t at = i;
        for (; at > 0 && numbers[at - 1] > number; --at) {
            numbers[at] = numbers[at - 1];
        }
        numbers[at] = number;
    }
    for (std::size_t i = 0; i < count; ++i) {
        BridgeCandidate line{};
        if (describe_line(roots, numbers[i], &line) && !visit(line, context)) {
            return;
        }
    }
}

bool find_bridge_device(const BridgeRoots& roots, std::uint32_t index, char* path, std::size_t path_capacity)
{
    IndexSearch search{index, 0, path, path_capacity, false};
    list_bridge_candidates(roots, take_index_th_bridge, &search);
    return search.found;
}
