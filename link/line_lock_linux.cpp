// SPDX-License-Identifier: MIT
// Serial-line lock files: reading who holds one, taking one without a race, and removing our
// own, with plain system calls into buffers of our own.

#include "link/line_lock_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// How many times taking a lock file tries to link its file to the lock name.
constexpr int take_rounds = 8;
// How long a lock file that holds no PID is given to be written, once.
constexpr int writer_pause_ms = 50;
// How long to step aside while another process removes a stale lock file.
constexpr int remover_pause_ms = 20;

void pause_briefly(int ms)
{
    poll(nullptr, 0, ms);  // a signal may cut it short; the callers try again either way
}

// The PID at the start of text: blanks, up to ten digits, then the end or a blank; 0 otherwise.
long parse_pid(const char* text, std::size_t length)
{
    std::size_t at = 0;
    while (at < length && (text[at] == ' ' || text[at] == '\t')) {
        ++at;
    }
    long pid = 0;
    std::size_t digits = 0;
    for (; at < length && text[at] >= '0' && text[at] <= '9'; ++at) {
        if (++digits > 10) {
            return 0;
        }
        pid = pid * 10 + (text[at] - '0');
    }
    if (digits == 0 || pid > INT_MAX) {
        return 0;
    }
    if (at < length && text[at] != '\n' && text[at] != '\r' && text[at] != ' ' && text[at] != '\t') {
        return 0;
    }
    return pid;
}

long holder_of_open_file(int fd)
{
    char text[32];
    const ssize_t got = pread(fd, text, sizeof text, 0);
    return got > 0 ? parse_pid(text, static_cast<std::size_t>(got)) : 0;
}

// Opens a lock file to read it, never following a symlink and never waiting (a FIFO put in
// its place); -1 when there is none. *exists: whether something of that name is there.
int open_lock_file(const char* lock_path, bool* exists)
{
    const int fd = open(lock_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    *exists = fd >= 0 || errno != ENOENT;
    return fd;
}

long read_holder(const char* lock_path, bool* exists)
{
    const int fd = open_lock_file(lock_path, exists);
    if (fd < 0) {
        return 0;
    }
    const long holder = holder_of_open_file(fd);
    close(fd);
    return holder;
}

// True when the lock file names a live process other than this one.
bool held_by_another(const char* lock_path, long me)
{
    bool exists = false;
    const long holder = read_holder(lock_path, &exists);
    return holder != me && process_alive(holder);
}

// The temporary file beside the lock file: DIR/LTMP.<pid>. False when it does not fit.
bool temporary_path(const char* lock_path, long me, char* out, std::size_t capacity)
{
    const char* slash = std::strrchr(lock_path, '/');
    const int directory_length = slash != nullptr ? static_cast<int>(slash - lock_path) : 1;
    const char* directory = slash != nullptr ? lock_path : ".";
    const int length = std::snprintf(out, capacity, "%.*s/LTMP.%ld", directory_length, directory, me);
    return length > 0 && static_cast<std::size_t>(length) < capacity;
}

// Writes the temporary file whole, readable to every program that checks it; false when the
// directory does not let us (missing, not writable, full).
bool write_temporary(const char* temporary, long me)
{
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(temporary, flags, 0644);
    if (fd < 0 && errno == EEXIST) {
        unlink(temporary);  // left by an earlier process that had our PID
        fd = open(temporary, flags, 0644);
    }
    if (fd < 0) {
        return false;
    }
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%10ld\n", me);
    bool whole = write(fd, text, static_cast<std::size_t>(length)) == length;
    whole = fchmod(fd, 0644) == 0 && whole;
    whole = close(fd) == 0 && whole;
    if (!whole) {
        unlink(temporary);
    }
    return whole;
}

enum class Removal { done, busy, not_allowed };

// Removes a stale lock file. Two processes that find it stale at once must not both remove
// it, or the second could remove the file the first has just linked in its place: the
// remover holds a flock on the file and removes it only while the name still leads to the
// file it locked and its holder is still gone.
Removal remove_stale(const char* lock_path)
{
    bool exists = false;
    const int fd = open_lock_file(lock_path, &exists);
    if (fd < 0) {
        if (!exists) {
            return Removal::done;
        }
        // A symlink or a file we may not read is no lock file of a live process.
        return unlink(lock_path) == 0 || errno == ENOENT ? Removal::done : Removal::not_allowed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return Removal::busy;
    }
    Removal removal = Removal::done;
    struct stat locked {};
    struct stat named {};
    const long holder = holder_of_open_file(fd);
    if (fstat(fd, &locked) == 0 && lstat(lock_path, &named) == 0 && locked.st_dev == named.st_dev &&
        locked.st_ino == named.st_ino && !process_alive(holder) && unlink(lock_path) != 0 && errno != ENOENT) {
        removal = Removal::not_allowed;
    }
    close(fd);
    return removal;
}

}  // namespace

bool line_lock_path(const char* lock_directory, const char* line_path, char* out, std::size_t capacity)
{
    if (lock_directory == nullptr || line_path == nullptr) {
        return false;
    }
    const char* slash = std::strrchr(line_path, '/');
    const char* name = slash != nullptr ? slash + 1 : line_path;
    if (*name == '\0') {
        return false;
    }
    const int length = std::snprintf(out, capacity, "%s/LCK..%s", lock_directory, name);
    return length > 0 && static_cast<std::size_t>(length) < capacity;
}

long line_lock_holder(const char* lock_path)
{
    bool exists = false;
    return read_holder(lock_path, &exists);
}

bool process_alive(long pid)
{
    if (pid <= 0 || pid > INT_MAX) {
        return false;
    }
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

LineLock take_line_lock(const char* lock_path)
{
    const long me = getpid();
    char temporary[512];
    if (!temporary_path(lock_path, me, temporary, sizeof temporary) || !write_temporary(temporary, me)) {
        return held_by_another(lock_path, me) ? LineLock::in_use : LineLock::without_file;
    }
    LineLock result = LineLock::in_use;  // when every round found another process at it
    bool waited_for_writer = false;
    for (int round = 0; round < take_rounds; ++round) {
        if (link(temporary, lock_path) == 0) {
            result = LineLock::taken;
            break;
        }
        if (errno != EEXIST) {
            result = held_by_another(lock_path, me) ? LineLock::in_use : LineLock::without_file;
            break;
        }
        bool exists = false;
        const long holder = read_holder(lock_path, &exists);
        if (!exists) {
            continue;  // removed meanwhile
        }
        if (holder == me) {
            result = LineLock::taken;  // left by an earlier process that had our PID: ours now
            break;
        }
        if (process_alive(holder)) {
            result = LineLock::in_use;
            break;
        }
        if (holder == 0 && !waited_for_writer) {
            // Another program may have created it and not yet written its PID.
            waited_for_writer = true;
            pause_briefly(writer_pause_ms);
            continue;
        }
        const Removal removal = remove_stale(lock_path);
        if (removal == Removal::not_allowed) {
            result = LineLock::without_file;  // its holder is gone, but the file is not ours to remove
            break;
        }
        if (removal == Removal::busy) {
            pause_briefly(remover_pause_ms);
        }
    }
    unlink(temporary);
    return result;
}

void remove_line_lock(const char* lock_path)
{
    if (line_lock_holder(lock_path) == getpid()) {
        unlink(lock_path);
    }
}
