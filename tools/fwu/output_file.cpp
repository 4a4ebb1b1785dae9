// SPDX-License-Identifier: MIT
#include "tools/fwu/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "tools/fwu/messages.h"

namespace {

constexpr char temporary_suffix[] = ".partial-XXXXXX";
constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The temporary file's name, for the signal handler. Fixed storage, since the handler may
// only make async-signal-safe calls.
char temporary_path[PATH_MAX];
volatile sig_atomic_t temporary_exists = 0;

extern "C" void remove_temporary_and_stop(int signal_number)
{
    if (temporary_exists != 0) {
        unlink(temporary_path);
    }
    // Then die of the signal as if it had not been caught, so callers see how we ended.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// The dispositions found before the handlers went in. A signal that was ignored (as under
// nohup) stays ignored.
struct sigaction previous_actions[std::size(cleanup_signals)];
bool handlers_installed = false;

void set_cleanup_handlers(bool installed)
{
    if (installed == handlers_installed) {
        return;
    }
    handlers_installed = installed;
    for (std::size_t i = 0; i < std::size(cleanup_signals); ++i) {
        if (!installed) {
            sigaction(cleanup_signals[i], &previous_actions[i], nullptr);
            continue;
        }
        sigaction(cleanup_signals[i], nullptr, &previous_actions[i]);
        if (previous_actions[i].sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = remove_temporary_and_stop;
        sigemptyset(&action.sa_mask);
        for (const int s : cleanup_signals) {
            sigaddset(&action.sa_mask, s);
        }
        sigaction(cleanup_signals[i], &action, nullptr);
    }
}

void block_cleanup_signals(bool blocked, sigset_t* previous)
{
    if (blocked) {
        sigset_t set;
        sigemptyset(&set);
        for (const int s : cleanup_signals) {
            sigaddset(&set, s);
        }
        sigprocmask(SIG_BLOCK, &set, previous);
    } else {
        sigprocmask(SIG_SETMASK, previous, nullptr);
    }
}

void remove_temporary()
{
    sigset_t previous;
    block_cleanup_signals(true, &previous);
    if (temporary_exists != 0) {
        unlink(temporary_path);
        temporary_exists = 0;
    }
    block_cleanup_signals(false, &previous);
    set_cleanup_handlers(false);
}

// Moves the temporary file to the path, refusing to replace an existing one unless asked.
bool move_into_place(const char* path, bool replace)
{
    if (replace) {
        return rename(temporary_path, path) == 0;
    }
    if (renameat2(AT_FDCWD, temporary_path, AT_FDCWD, path, RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system without no-replace renames: check, then rename.
    struct stat existing;
    if (lstat(path, &existing) == 0) {
        errno = EEXIST;
        return false;
    }
    return rename(temporary_path, path) == 0;
}

}  // namespace

bool begin_output(const char* path, OutputFile& output)
{
    output = OutputFile{nullptr, path};
    const std::size_t length = std::strlen(path);
    if (length + sizeof temporary_suffix > sizeof temporary_path) {
        report_error("%s: path too long", path);
        return false;
    }

    sigset_t previous;
    block_cleanup_signals(true, &previous);
    std::snprintf(temporary_path, sizeof temporary_path, "%s%s", path, temporary_suffix);  // fits: checked above
    const int descriptor = mkstemp(temporary_path);
    const int create_error = errno;
    if (descriptor >= 0) {
        temporary_exists = 1;
        set_cleanup_handlers(true);
    }
    block_cleanup_signals(false, &previous);
    if (descriptor < 0) {
        report_error("cannot create '%s': %s", path, std::strerror(create_error));
        return false;
    }

    // mkstemp makes the file private; give it the permissions of any new file.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(descriptor, 0666 & ~mask);

    output.file = fdopen(descriptor, "wb");
    if (output.file == nullptr) {
        report_error("cannot write '%s': %s", path, std::strerror(errno));
        close(descriptor);
        remove_temporary();
        return false;
    }
    return true;
}

bool write_output(OutputFile& output, const std::uint8_t* bytes, std::size_t count)
{
    if (std::fwrite(bytes, 1, count, output.file) != count) {
        report_error("cannot write '%s': %s", output.path, std::strerror(errno));
        return false;
    }
    return true;
}

bool commit_output(OutputFile& output, bool replace)
{
    std::FILE* file = output.file;
    output.file = nullptr;
    const bool flushed = std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    const int flush_error = errno;
    const bool closed = std::fclose(file) == 0;
    if (!flushed || !closed) {
        report_error("cannot write '%s': %s", output.path, std::strerror(flushed ? errno : flush_error));
        remove_temporary();
        return false;
    }

    // The signals wait while the file changes its name, so the handler never removes a
    // name that is no longer ours.
    sigset_t previous;
    block_cleanup_signals(true, &previous);
    const bool moved = move_into_place(output.path, replace);
    const int move_error = errno;
    if (moved) {
        temporary_exists = 0;
        set_cleanup_handlers(false);
    }
    block_cleanup_signals(false, &previous);
    if (!moved) {
        if (move_error == EEXIST) {
            report_error("'%s' already exists; use --force to replace it", output.path);
        } else {
            report_error("cannot write '%s': %s", output.path, std::strerror(move_error));
        }
        remove_temporary();
        return false;
    }
    return true;
}

void abandon_output(OutputFile& output)
{
    if (output.file != nullptr) {
        std::fclose(output.file);
        output.file = nullptr;
    }
    remove_temporary();
}
