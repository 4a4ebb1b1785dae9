// SPDX-License-Identifier: MIT
// The update file on Linux: open(2) and read(2) on a descriptor.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "image/update_file.h"

namespace {
int update_file = -1;
}

bool open_update_file(const char* name)
{
    close_update_file();
    update_file = open(name, O_RDONLY | O_CLOEXEC);
    return update_file >= 0;
}

std::uint32_t read_update_file(std::uint8_t* into, std::uint32_t capacity)
{
    if (update_file < 0) {
        return 0;
    }
    // A regular file says how much it holds; a read that delivers that much (or the capacity)
    // is the only one. Anything else (a pipe, a device) is read until it ends.
    struct stat facts {};
    const bool sized = fstat(update_file, &facts) == 0 && S_ISREG(facts.st_mode);
    const auto holds = static_cast<std::uint64_t>(facts.st_size);
    std::uint32_t delivered = 0;
    while (delivered < capacity && !(sized && delivered >= holds)) {
        const ssize_t got = read(update_file, into + delivered, capacity - delivered);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;  // the end of the file, or a read error: the bytes so far are what was loaded
        }
        delivered += static_cast<std::uint32_t>(got);
    }
    return delivered;
}

void close_update_file()
{
    if (update_file >= 0) {
        close(update_file);
        update_file = -1;
    }
}
