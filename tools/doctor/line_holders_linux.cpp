// SPDX-License-Identifier: MIT
#include "tools/doctor/line_holders_linux.h"

#include <dirent.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "link/line_lock_linux.h"
#include "tools/doctor/linux_files.h"
#include "tools/doctor/text.h"

namespace {

// The same file: the same inode, or for device nodes the same device number (another node
// of the same device, such as one in another /dev).
bool same_file(const struct stat& a, const struct stat& b)
{
    // Two stats match either as the very same inode or, when both are character devices, by device
    // number, so a descriptor opened through another node of the line still counts.
    return (a.st_dev == b.st_dev && a.st_ino == b.st_ino) ||
           (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev);
}

// A linear scan of the first count holders, used to keep a process already named as a flock holder
// out of the list of plain openers.
bool already_named(const Holder* holders, std::size_t count, long pid)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (holders[i].pid == pid) {
            return true;
        }
    }
    return false;
}

// A flock on the line: /proc/locks names the locked file by the device of its file system
// and its inode, "MAJOR:MINOR:INODE" with the numbers of the device in hex. Rows of waiters
// ("->") hold nothing.
struct LockSearch {
    const struct stat* node;
    long pids[8];
    std::size_t count;
};

// The next blank-separated word of a /proc/locks row, from *at on; *at is left after it.
const char* next_word(const char** at, std::size_t* length)
{
    // Blanks and tabs are skipped before the word; a newline or the string's end stops it, so at
    // the end of the row the word is empty with length 0. For "  12: FLOCK", word is "12:" with
    // length 3.
    const char* word = *at + std::strspn(*at, " \t");
    *length = std::strcspn(word, " \t\n");
    *at = word + *length;
    return word;
}

// A number of the row in the base given, at *at after any blanks; *at is left after it. False
// when there is none, or it does not fit.
template <typename Number>
bool read_number(const char** at, int base, Number* number)
{
    char* end = nullptr;
    // strtoull reports overflow only through errno, so errno is cleared first; a stale value would
    // reject a good number. The max check also rejects a value that fits unsigned long long but
    // not Number, such as hex 1ffffffff for a 32-bit unsigned.
    errno = 0;
    const unsigned long long value = std::strtoull(*at, &end, base);
    if (end == *at || errno != 0 || value > static_cast<unsigned long long>(std::numeric_limits<Number>::max())) {
        return false;
    }
    *number = static_cast<Number>(value);
    *at = end;
    return true;
}

bool skip_colon(const char** at)
{
    if (**at != ':') {
        return false;
    }
    ++*at;
    return true;
}

// "ID: FLOCK MODE ACCESS PID MAJOR:MINOR:INODE ...": the PID and the locked file of a flock
// row; false for any other row.
bool read_flock_row(const char* line, long* pid, unsigned* device_major, unsigned* device_minor, unsigned long* inode)
{
    const char* at = line;
    std::size_t length = 0;
    const char* id = next_word(&at, &length);
    // The first word must end in a colon, as "1:" does. A waiter row reads "1: ->", so its second
    // word is "->" and the FLOCK test below turns it away.
    if (length < 2 || id[length - 1] != ':') {
        return false;
    }
    const char* type = next_word(&at, &length);
    if (length != 5 || std::strncmp(type, "FLOCK", 5) != 0) {
        return false;
    }
    next_word(&at, &length);  // ADVISORY or MANDATORY
    next_word(&at, &length);  // READ or WRITE
    // strtoull skips the blank before each number. For "1: FLOCK ADVISORY WRITE 4242 00:1a:12345 0
    // EOF" this gives PID 4242, major 0, minor 0x1a = 26 and inode 12345.
    return read_number(&at, 10, pid) && read_number(&at, 16, device_major) && skip_colon(&at) &&
           read_number(&at, 16, device_minor) && skip_colon(&at) && read_number(&at, 10, inode);
}

bool match_flock(const char* line, void* context)
{
    auto* search = static_cast<LockSearch*>(context);
    long pid = 0;
    unsigned device_major = 0;
    unsigned device_minor = 0;
    unsigned long inode = 0;
    if (!read_flock_row(line, &pid, &device_major, &device_minor, &inode)) {
        return true;
    }
    const struct stat& node = *search->node;
    // The row is matched against the device and inode of the line's node itself, not its st_rdev.
    // Only the first eight matching PIDs are kept; the rest are dropped. Every row returns true so
    // the whole file is read.
    if (device_major == major(node.st_dev) && device_minor == minor(node.st_dev) && inode == node.st_ino &&
        search->count < sizeof search->pids / sizeof search->pids[0]) {
        search->pids[search->count++] = pid;
    }
    return true;
}

bool all_digits(const char* name)
{
    // An empty name is not a number, and entries such as "." and ".." fail the digit test.
    if (*name == '\0') {
        return false;
    }
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return true;
}

// Whether process pid has the line open; -1 when its open files cannot be seen.
int has_open(const char* proc, const char* pid, const struct stat& node)
{
    char path[512];
    // A path too long to build is taken as not open, not as unknown.
    if (!format_path(path, sizeof path, "%s/%s/fd", proc, pid)) {
        return 0;
    }
    DIR* fds = opendir(path);
    if (fds == nullptr) {
        // Only a refusal counts as unseen (-1). Any other failure, such as the process having
        // ended since /proc was listed, counts as not open (0).
        return errno == EACCES || errno == EPERM ? -1 : 0;
    }
    int found = 0;
    // The loop stops at the first descriptor that matches, since found becomes 1.
    for (const dirent* entry = readdir(fds); entry != nullptr && found == 0; entry = readdir(fds)) {
        if (!all_digits(entry->d_name)) {
            continue;
        }
        char fd_path[1024];
        // stat follows the descriptor's link to the file it has open, without opening it.
        struct stat facts {};
        if (format_path(fd_path, sizeof fd_path, "%s/%s", path, entry->d_name) && stat(fd_path, &facts) == 0 &&
            same_file(facts, node)) {
            found = 1;
        }
    }
    closedir(fds);
    return found;
}

void print_holder(std::FILE* out, const Holder& holder)
{
    std::fprintf(out, "%s (PID %ld)", holder.name, holder.pid);
}

void find_flock_holders(const HolderRoots& roots, const struct stat& node, HoldersFinding& finding, std::FILE* out)
{
    char path[512];
    LockSearch search{&node, {}, 0};
    // A false from for_each_line means the locks file could not be read, and no holders are added.
    const bool read =
        format_path(path, sizeof path, "%s/locks", roots.proc) && for_each_line(path, match_flock, &search);
    std::fputs("  flock: ", out);
    if (!read) {
        std::fprintf(out, "not known, %s cannot be read\n", path);
        return;
    }
    for (std::size_t i = 0; i < search.count; ++i) {
        Holder& holder = finding.flock_holders[finding.flock_count++];
        holder.pid = search.pids[i];
        process_name(roots.proc, holder.pid, holder.name, sizeof holder.name);
        std::fputs(i == 0 ? "held by " : ", ", out);
        print_holder(out, holder);
    }
    std::fputs(search.count == 0 ? "none\n" : "\n", out);
}

void find_lock_file(const HolderRoots& roots, const char* line_path, HoldersFinding& finding, std::FILE* out)
{
    // When no lock file name can be built for the line, lock_path stays unusable and the rest of
    // this check is skipped.
    if (!line_lock_path(roots.locks, line_path, finding.lock_path, sizeof finding.lock_path)) {
        std::fprintf(out, "  lock file: none can be named for %s in %s\n", line_path, roots.locks);
        return;
    }
    struct stat facts {};
    // lstat does not follow a link, so a symbolic link at the lock path counts as a lock file that
    // exists.
    finding.lock_file = lstat(finding.lock_path, &facts) == 0;
    std::fprintf(out, "  lock file %s: ", finding.lock_path);
    if (!finding.lock_file) {
        std::fputs("none\n", out);
        return;
    }
    finding.lock_pid = line_lock_holder(finding.lock_path);
    // A PID of zero or below is read as a lock naming no process.
    if (finding.lock_pid <= 0) {
        std::fputs("holds no PID: stale, veltrik-update takes it over\n", out);
        return;
    }
    finding.lock_live = process_alive(finding.lock_pid);
    if (!finding.lock_live) {
        std::fprintf(out, "PID %ld, which is not running: stale, veltrik-update takes it over\n", finding.lock_pid);
        return;
    }
    process_name(roots.proc, finding.lock_pid, finding.lock_name, sizeof finding.lock_name);
    std::fprintf(out, "PID %ld, %s, running: the line is in use\n", finding.lock_pid, finding.lock_name);
}

void find_openers(const HolderRoots& roots, const struct stat& node, HoldersFinding& finding, std::FILE* out)
{
    std::fputs("  open by: ", out);
    // Each all-digit entry of the proc root is a process; each one's descriptors are looked at in
    // turn.
    DIR* processes = opendir(roots.proc);
    if (processes == nullptr) {
        std::fprintf(out, "not known, %s cannot be read\n", roots.proc);
        return;
    }
    std::size_t shown = 0;
    for (const dirent* entry = readdir(processes); entry != nullptr; entry = readdir(processes)) {
        if (!all_digits(entry->d_name)) {
            continue;
        }
        const int open = has_open(roots.proc, entry->d_name, node);
        if (open < 0) {
            ++finding.unseen;
            continue;
        }
        if (open == 0) {
            continue;
        }
        // The entry's name is all digits, so strtol reads it whole as the PID.
        Holder holder{std::strtol(entry->d_name, nullptr, 10), ""};
        process_name(roots.proc, holder.pid, holder.name, sizeof holder.name);
        std::fputs(shown++ == 0 ? "" : ", ", out);
        print_holder(out, holder);
        // Every opener is printed, but only those holding neither a flock nor the live lock file
        // are kept in openers. When openers is full, more are still printed but not stored.
        const bool holds_a_lock = already_named(finding.flock_holders, finding.flock_count, holder.pid) ||
                                  (finding.lock_live && finding.lock_pid == holder.pid);
        if (!holds_a_lock && finding.opener_count < sizeof finding.openers / sizeof finding.openers[0]) {
            finding.openers[finding.opener_count++] = holder;
        }
    }
    closedir(processes);
    std::fputs(shown == 0 ? "no process\n" : "\n", out);
    // unseen was counted above, one for each process whose descriptor list was refused.
    if (finding.unseen > 0) {
        std::fprintf(out, "  %zu processes of other users: whether they have it open, only root can see\n",
                     finding.unseen);
    }
}

// Matches the exact process name among flock holders and stored openers; the lock file's holder is
// not looked at.
bool named_modem_manager(const HoldersFinding& finding)
{
    for (std::size_t i = 0; i < finding.flock_count; ++i) {
        if (std::strcmp(finding.flock_holders[i].name, "ModemManager") == 0) {
            return true;
        }
    }
    for (std::size_t i = 0; i < finding.opener_count; ++i) {
        if (std::strcmp(finding.openers[i].name, "ModemManager") == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

HoldersFinding report_holders(const HolderRoots& roots, const char* line_path, const struct stat& node, std::FILE* out)
{
    HoldersFinding finding{};
    // The order matters: flock holders and the lock file are found first, so that find_openers can
    // leave out processes already named as holding a lock.
    find_flock_holders(roots, node, finding, out);
    find_lock_file(roots, line_path, finding, out);
    find_openers(roots, node, finding, out);
    std::fputs(
        "  exclusive mode: not shown from outside; only opening the line would tell, which this report "
        "never does\n",
        out);
    if (named_modem_manager(finding)) {
        std::fputs(
            "  ModemManager probes every new serial line for a while after it appears: wait a minute, or "
            "tell it to leave the bridge alone\n",
            out);
    }
    return finding;
}
