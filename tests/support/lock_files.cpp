// SPDX-License-Identifier: MIT
#include "tests/support/lock_files.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

std::string lock_file_text(long pid)
{
    // Sixteen bytes hold the ten-character field, the newline and the terminating null.
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

long gone_pid()
{
    // The child exits at once; reaping it with waitpid frees its PID, so no process holds that
    // PID.
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    return child;
}

std::string file_text(const std::string& path)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[256];
    // Reads in chunks until end of file (zero) or an error (negative).
    for (ssize_t got = read(fd, buffer, sizeof buffer); got > 0; got = read(fd, buffer, sizeof buffer)) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return text;
}
