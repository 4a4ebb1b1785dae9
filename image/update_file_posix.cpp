// SPDX-License-Identifier: MIT
// The update file on Linux: open(2) and read(2) on a descriptor.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "image/read_in_pieces.h"
#include "image/update_file.h"

namespace {

int update_file = -1;

std::int64_t read_request(std::uint8_t* into, std::uint32_t count)
{
    for (;;) {
        const ssize_t got = read(update_file, into, count);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

}  // namespace

bool open_update_file(const char* name)
{
    // Without blocking: a FIFO would wait here for a writer. What was opened is then looked at,
    // and only a regular file is an update file; a terminal or a FIFO, read, would wait for
    // input that may never come. A directory opens, and its read delivers nothing.
    const int opened = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened < 0) {
        return false;
    }
    struct stat facts {};
    if (fstat(opened, &facts) != 0 || !(S_ISREG(facts.st_mode) || S_ISDIR(facts.st_mode))) {
        close(opened);
        return false;
    }
    update_file = opened;
    return true;
}

std::uint32_t read_update_file(std::uint8_t* into, std::uint32_t capacity)
{
    struct stat facts {};
    if (update_file < 0 || fstat(update_file, &facts) != 0) {
        return 0;
    }
    return read_in_pieces(read_request, into, capacity, static_cast<std::uint64_t>(facts.st_size));
}

void close_update_file()
{
    if (update_file >= 0) {
        close(update_file);
        update_file = -1;
    }
}
