// SPDX-License-Identifier: MIT
#include "tools/doctor/linux_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/doctor/text.h"

namespace {

// Opens path for reading when it is a regular file; -1 otherwise. O_NONBLOCK and O_NOCTTY
// keep even a node put in its place between the check and the open from blocking the
// report or becoming its terminal.
int open_regular_file(const char* path)
{
    // The stat before open refuses device nodes and FIFOs without opening them; the fstat after
    // checks the file actually opened, in case the path was replaced in between.
    struct stat facts {};
    if (stat(path, &facts) != 0 || !S_ISREG(facts.st_mode)) {
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    if (fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

ssize_t read_some(int fd, char* into, std::size_t capacity)
{
    for (;;) {
        const ssize_t got = read(fd, into, capacity);
        // A read cut short by a signal is retried; any other result, including 0 at end of file,
        // goes back to the caller.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got;
    }
}

}  // namespace

bool read_small_file(const char* path, char* out, std::size_t capacity)
{
    // With capacity 0 there is no room even for the terminator, so out is left untouched.
    if (capacity == 0) {
        return false;
    }
    out[0] = '\0';
    const int fd = open_regular_file(path);
    if (fd < 0) {
        return false;
    }
    std::size_t have = 0;
    // Reads until capacity - 1 bytes or end of file: with capacity 8 and a 20-byte file, 7 bytes
    // are kept. A read error empties out and returns false.
    while (have < capacity - 1) {
        const ssize_t got = read_some(fd, out + have, capacity - 1 - have);
        if (got < 0) {
            close(fd);
            out[0] = '\0';
            return false;
        }
        if (got == 0) {
            break;
        }
        have += static_cast<std::size_t>(got);
    }
    close(fd);
    out[have] = '\0';
    // Only one trailing line break goes: "16\n\n" becomes "16\n".
    if (have > 0 && out[have - 1] == '\n') {
        out[have - 1] = '\0';
    }
    return true;
}

bool for_each_line(const char* path, bool (*visit)(const char* line, void* context), void* context)
{
    const int fd = open_regular_file(path);
    if (fd < 0) {
        return false;
    }
    // Static, so the 12 KiB stay off the stack and persist across calls.
    static char chunk[4096];
    static char line[8192];
    std::size_t line_length = 0;
    bool going = true;
    for (ssize_t got = read_some(fd, chunk, sizeof chunk); going && got > 0; got = read_some(fd, chunk, sizeof chunk)) {
        for (ssize_t i = 0; going && i < got; ++i) {
            if (chunk[i] == '\n') {
                line[line_length] = '\0';
                going = visit(line, context);
                line_length = 0;
            } else if (line_length < sizeof line - 1) {
                line[line_length++] = chunk[i];
            }
        }
    }
    // A last line without a line break is still visited; its return value no longer matters.
    if (going && line_length > 0) {
        line[line_length] = '\0';
        visit(line, context);
    }
    close(fd);
    return true;
}

bool link_target_name(const char* path, char* out, std::size_t capacity)
{
    char target[512];
    // readlink writes no terminator, so one byte is kept back for it; a target of 511 bytes or
    // more is cut.
    const ssize_t got = readlink(path, target, sizeof target - 1);
    if (got <= 0 || capacity == 0) {
        return false;
    }
    target[got] = '\0';
    const char* slash = std::strrchr(target, '/');
    std::snprintf(out, capacity, "%s", slash != nullptr ? slash + 1 : target);
    return true;
}

void process_name(const char* proc, long pid, char* out, std::size_t capacity)
{
    char path[512];
    // An empty comm is treated like a missing one and shown as "?".
    if (!format_path(path, sizeof path, "%s/%ld/comm", proc, pid) || !read_small_file(path, out, capacity) ||
        out[0] == '\0') {
        std::snprintf(out, capacity, "?");
    }
}
