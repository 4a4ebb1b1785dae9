// SPDX-License-Identifier: MIT
// Serial-line lock files in a lock directory of the test's own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "link/line_lock_linux.h"
#include "tests/support/lock_files.h"
#include "tests/support/setup_skip.h"

namespace {

namespace fs = std::filesystem;

struct LockDirectory {
    std::string path;
    LockDirectory()
    {
        char directory[] = "/tmp/veltrik-locks-XXXXXX";
        if (mkdtemp(directory) == nullptr) {
            std::abort();
        }
        path = directory;
    }
    ~LockDirectory() { fs::remove_all(path); }
    LockDirectory(const LockDirectory&) = delete;
    LockDirectory& operator=(const LockDirectory&) = delete;

    std::string lock() const { return path + "/LCK..ttyUSB0"; }
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(path)) {
            found.push_back(entry.path().filename());
        }
        return found;
    }
};

void write_text(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

TEST(LineLockPath, IsTheLockDirectoryAndTheLinesBaseName)
{
    char out[64];
    ASSERT_TRUE(line_lock_path("/var/lock", "/dev/ttyUSB0", out, sizeof out));
    EXPECT_STREQ(out, "/var/lock/LCK..ttyUSB0");
    ASSERT_TRUE(line_lock_path("/run/lock", "ttyUSB12", out, sizeof out));
    EXPECT_STREQ(out, "/run/lock/LCK..ttyUSB12");
    EXPECT_FALSE(line_lock_path("/var/lock", "/dev/", out, sizeof out)) << "no name";
    EXPECT_FALSE(line_lock_path(nullptr, "/dev/ttyUSB0", out, sizeof out)) << "no lock directory";
    EXPECT_FALSE(line_lock_path("/var/lock", nullptr, out, sizeof out)) << "no line";
    EXPECT_FALSE(line_lock_path("/var/lock", "/dev/ttyUSB0", out, 22)) << "one byte short";
    EXPECT_TRUE(line_lock_path("/var/lock", "/dev/ttyUSB0", out, 23));
}

TEST(LineLockHolder, ReadsThePidAsTheConventionWritesIt)
{
    const LockDirectory locks;
    const struct {
        const char* name;
        std::string text;
        long holder;
    } cases[] = {
        {"ten characters, right-aligned", "      1237\n", 1237},
        {"no leading blanks", "1237\n", 1237},
        {"no newline", "1237", 1237},
        {"more after a blank", "  42 minicom root\n", 42},
        {"empty", "", 0},
        {"no digits", "minicom\n", 0},
        {"digits and more", "12ab\n", 0},
        {"negative", "-5\n", 0},
        {"one digit, nothing after it", "1", 1},
        {"ten digits, the largest PID", "2147483647\n", 2147483647},
        {"eleven digits", "12345678901\n", 0},
        {"eleven digits, leading zeros", "00000000042\n", 0},
        // Only the first 32 bytes are read: blanks or digits up to the last of them.
        {"blanks beyond what is read", std::string(40, ' '), 0},
        {"ten digits ending what is read", std::string(22, ' ') + "2147483647", 2147483647},
        {"what lies beyond is not read", std::string(25, ' ') + "1234567x\n", 1234567},
        {"beyond the largest PID", "4294967296\n", 0},
        {"a binary PID", std::string("\xd5\x04\x00\x00", 4), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(locks.lock(), c.text);
        EXPECT_EQ(line_lock_holder(locks.lock().c_str()), c.holder);
    }
    EXPECT_EQ(line_lock_holder((locks.path + "/LCK..none").c_str()), 0) << "no such file";
    write_text(locks.path + "/elsewhere", "      1237\n");
    fs::remove(locks.lock());
    fs::create_symlink(locks.path + "/elsewhere", locks.lock());
    EXPECT_EQ(line_lock_holder(locks.lock().c_str()), 0) << "a symlink is not followed";
    fs::remove(locks.lock());
    ASSERT_EQ(mkfifo(locks.lock().c_str(), 0600), 0);
    EXPECT_EQ(line_lock_holder(locks.lock().c_str()), 0) << "a FIFO holds no PID, and is not waited on";
}

// Started with standard input closed, the updater may open a lock file as descriptor 0: it is
// read as any other, and closed again.
TEST(LineLockHolder, ALockFileOpenedAsDescriptorZeroIsReadAndClosed)
{
    const LockDirectory locks;
    write_text(locks.lock(), "      1237\n");
    const int standard_input = dup(0);
    ASSERT_GE(standard_input, 0);
    close(0);
    const long holder = line_lock_holder(locks.lock().c_str());
    const bool left_open = fcntl(0, F_GETFD) != -1;
    dup2(standard_input, 0);
    close(standard_input);
    EXPECT_EQ(holder, 1237);
    EXPECT_FALSE(left_open);
}

TEST(ProcessAlive, OnlyForAProcessThatExists)
{
    EXPECT_TRUE(process_alive(getpid()));
    EXPECT_TRUE(process_alive(1)) << "init, which this process may not signal";
    EXPECT_FALSE(process_alive(gone_pid()));
    EXPECT_FALSE(process_alive(0));
    EXPECT_FALSE(process_alive(-1));
    EXPECT_FALSE(process_alive(4294967296L));
}

// Takes the lock file in a child process and ends it; what the take came to.
LineLock take_in_child(const std::string& lock)
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(static_cast<int>(take_line_lock(lock.c_str())));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return static_cast<LineLock>(WEXITSTATUS(status));
}

// Starts a take of the lock file in a child process that runs from `directory` as another user
// than the files' owner (nobody), once a byte has come on `go` where one is given. The child
// ends with the take's verdict, or with 100 where it cannot be another user (no root).
pid_t start_take_as_another_user(const std::string& lock, const std::string& directory, int go = -1)
{
    const pid_t child = fork();
    if (child == 0) {
        char ready = 0;
        if (chdir(directory.c_str()) != 0 || getuid() != 0 || setgid(65534) != 0 || setuid(65534) != 0 ||
            (go >= 0 && read(go, &ready, 1) != 1)) {
            _exit(100);
        }
        _exit(static_cast<int>(take_line_lock(lock.c_str())));
    }
    return child;
}

// The child's exit status; -1 when it did not exit.
int exit_status_of(pid_t child)
{
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TakeLineLock, TakesAFreeLineAndRemovesOnlyItsOwnFile)
{
    const LockDirectory locks;
    ASSERT_EQ(take_line_lock(locks.lock().c_str()), LineLock::taken);
    EXPECT_EQ(file_text(locks.lock()), lock_file_text(getpid()));
    EXPECT_EQ(locks.names(), std::vector<std::string>{"LCK..ttyUSB0"}) << "the temporary file is left";
    struct stat file {};
    ASSERT_EQ(stat(locks.lock().c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0644u) << "every program that checks the line can read it";

    EXPECT_EQ(take_in_child(locks.lock()), LineLock::in_use) << "another process, while we hold it";
    remove_line_lock(locks.lock().c_str());
    EXPECT_TRUE(locks.names().empty());

    write_text(locks.lock(), lock_file_text(1));
    remove_line_lock(locks.lock().c_str());
    EXPECT_EQ(file_text(locks.lock()), lock_file_text(1)) << "another process's file was removed";
}

TEST(TakeLineLock, FileOfALiveProcessIsLeftUntouched)
{
    const LockDirectory locks;
    const std::string held = lock_file_text(getppid());
    write_text(locks.lock(), held);
    struct stat before {};
    ASSERT_EQ(stat(locks.lock().c_str(), &before), 0);
    EXPECT_EQ(take_line_lock(locks.lock().c_str()), LineLock::in_use);
    struct stat after {};
    ASSERT_EQ(stat(locks.lock().c_str(), &after), 0);
    EXPECT_EQ(file_text(locks.lock()), held);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(locks.names(), std::vector<std::string>{"LCK..ttyUSB0"});
}

TEST(TakeLineLock, StaleFileIsTakenOver)
{
    const LockDirectory locks;
    const struct {
        const char* name;
        std::string text;
        bool waits_for_a_writer;
    } cases[] = {
        {"holder gone", lock_file_text(gone_pid()), false},
        {"holds no PID", "", true},
        {"holds no PID but text", "garbage\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(locks.lock(), c.text);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(take_line_lock(locks.lock().c_str()), LineLock::taken);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(file_text(locks.lock()), lock_file_text(getpid()));
        if (c.waits_for_a_writer) {
            EXPECT_GE(took, std::chrono::milliseconds(45)) << "a file being written is given a moment";
        }
        EXPECT_LT(took, std::chrono::seconds(1));
        remove_line_lock(locks.lock().c_str());
    }
    fs::create_symlink("/nonexistent", locks.lock());
    EXPECT_EQ(take_line_lock(locks.lock().c_str()), LineLock::taken) << "a symlink in its place";
    EXPECT_FALSE(fs::is_symlink(locks.lock()));
}

// The temporary file is made anew under its name (LTMP.<pid>) whatever holds that name
// already: a leftover of an earlier process with the same PID, or a symlink put there in a
// lock directory that everyone may write, which is never written through.
TEST(TakeLineLock, WhateverHoldsTheTemporaryNameIsReplacedNeverWrittenThrough)
{
    const LockDirectory locks;
    const std::string elsewhere = locks.path + "/elsewhere";
    const std::string kept = "not a lock file, and longer than one\n";
    for (const bool symlink_there : {false, true}) {
        SCOPED_TRACE(symlink_there ? "a symlink" : "a leftover file");
        write_text(elsewhere, kept);
        const pid_t child = fork();
        if (child == 0) {
            const std::string temporary = locks.path + "/LTMP." + std::to_string(getpid());
            const bool placed = symlink_there ? symlink(elsewhere.c_str(), temporary.c_str()) == 0
                                              : fs::copy_file(elsewhere, temporary);
            _exit(placed ? static_cast<int>(take_line_lock(locks.lock().c_str())) : 100);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 100);
        EXPECT_EQ(static_cast<LineLock>(WEXITSTATUS(status)), LineLock::taken);
        EXPECT_EQ(file_text(locks.lock()), lock_file_text(child));
        EXPECT_EQ(file_text(elsewhere), kept);
        EXPECT_FALSE(fs::is_symlink(locks.lock()));
        fs::remove(locks.lock());
        EXPECT_EQ(locks.names(), std::vector<std::string>{"elsewhere"}) << "the temporary file is left";
    }
}

// Started with standard input closed, the updater may open its temporary file or a stale lock
// file as descriptor 0, with errno still as an earlier call left it: each is handled and
// closed like any other.
TEST(TakeLineLock, TakenWithDescriptorZeroFreeAndNoDescriptorLeftOpen)
{
    const LockDirectory locks;
    for (const bool stale_file : {false, true}) {
        SCOPED_TRACE(stale_file ? "a stale lock file there" : "no lock file there");
        if (stale_file) {
            write_text(locks.lock(), lock_file_text(gone_pid()));
        }
        const pid_t child = fork();
        if (child == 0) {
            close(0);
            errno = EEXIST;
            const LineLock result = take_line_lock(locks.lock().c_str());
            _exit(fcntl(0, F_GETFD) != -1 ? 100 : static_cast<int>(result));
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 100) << "descriptor 0 left open";
        EXPECT_EQ(static_cast<LineLock>(WEXITSTATUS(status)), LineLock::taken);
        EXPECT_EQ(file_text(locks.lock()), lock_file_text(child));
        fs::remove(locks.lock());
    }
}

// Many processes after one stale file at the same moment: exactly one takes it, round after
// round. The racers stay alive throughout, so that the winner's file names a live process.
TEST(TakeLineLock, OfProcessesRacingForAStaleFileExactlyOneTakesIt)
{
    const LockDirectory locks;
    constexpr int racers = 12;
    int starts[racers][2];  // one each, so that each racer goes once a round
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < racers; ++i) {
        ASSERT_EQ(pipe(starts[i]), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(starts[i][1]);
            close(results[0]);
            char go = 0;
            while (read(starts[i][0], &go, 1) == 1) {
                const char result = static_cast<char>(take_line_lock(locks.lock().c_str()));
                (void)!write(results[1], &result, 1);
            }
            _exit(0);
        }
        close(starts[i][0]);
        children.push_back(child);
    }
    close(results[1]);
    const std::string stale = lock_file_text(gone_pid());
    for (int round = 0; round < 1000 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        write_text(locks.lock(), stale);
        for (int i = 0; i < racers; ++i) {
            ASSERT_EQ(write(starts[i][1], "g", 1), 1);
        }
        int taken = 0;
        for (int i = 0; i < racers; ++i) {
            char result = -1;
            ASSERT_EQ(read(results[0], &result, 1), 1);
            taken += static_cast<LineLock>(result) == LineLock::taken ? 1 : 0;
        }
        EXPECT_EQ(taken, 1);
        EXPECT_EQ(locks.names(), std::vector<std::string>{"LCK..ttyUSB0"}) << "a temporary file is left";
    }
    for (int i = 0; i < racers; ++i) {
        close(starts[i][1]);
    }
    for (const pid_t child : children) {
        waitpid(child, nullptr, 0);
    }
    close(results[0]);
}

// Where the lock directory is missing, not writable or full there is no file of our own, and
// nothing is left behind; a live process's file still keeps the line.
TEST(TakeLineLock, WithoutAWritableDirectoryOnlyTheFilesFoundCount)
{
    const LockDirectory locks;
    write_text(locks.lock(), lock_file_text(getppid()));
    const std::string stale_lock = locks.path + "/LCK..ttyUSB1";
    write_text(stale_lock, lock_file_text(gone_pid()));
    const std::string full = locks.path + "/full";
    fs::create_directory(full);
    // A read-only directory, even to root: bound read-only in a mount namespace of a child's own;
    // a full one: a file system of one page, filled.
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(locks.path.c_str(), locks.path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, locks.path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0 ||
            mount("tmpfs", full.c_str(), "tmpfs", 0, "size=4k") != 0) {
            _exit(100);
        }
        std::ofstream filler(full + "/filler", std::ios::binary);
        for (int i = 0; i < 64 * 1024 && filler.put('x'); ++i) {
        }
        filler.close();
        const LineLock held = take_line_lock(locks.lock().c_str());
        const LineLock stale = take_line_lock(stale_lock.c_str());
        const LineLock in_full = take_line_lock((full + "/LCK..ttyUSB0").c_str());
        const bool only_the_filler = std::vector<fs::path>(fs::directory_iterator(full), fs::directory_iterator()) ==
                                     std::vector<fs::path>{full + "/filler"};
        _exit(static_cast<int>(held) * 27 + static_cast<int>(stale) * 9 + static_cast<int>(in_full) * 3 +
              (only_the_filler ? 1 : 0));
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100) {
        SKIP_FOR_LACK_OF_SET_UP() << "needs a mount namespace of its own (root) for a read-only and a full directory";
    }
    const int verdicts = WEXITSTATUS(status);
    EXPECT_EQ(verdicts / 27, static_cast<int>(LineLock::in_use));
    EXPECT_EQ(verdicts / 9 % 3, static_cast<int>(LineLock::without_file));
    EXPECT_EQ(verdicts / 3 % 3, static_cast<int>(LineLock::without_file)) << "a full directory";
    EXPECT_EQ(verdicts % 3, 1) << "something of ours was left in a full directory";
    EXPECT_EQ(file_text(locks.lock()), lock_file_text(getppid()));
    EXPECT_EQ(take_line_lock("/nonexistent-lock-directory/LCK..ttyUSB0"), LineLock::without_file);

    // A directory in the lock file's place holds no PID and cannot be removed.
    fs::remove(stale_lock);
    fs::create_directory(stale_lock);
    EXPECT_EQ(take_line_lock(stale_lock.c_str()), LineLock::without_file) << "a directory in its place";
    EXPECT_TRUE(fs::is_directory(stale_lock));
}

// A lock file of another user's program that this one may neither read nor remove (a lock
// directory with the sticky bit): no file of our own, and the file left as it was.
TEST(TakeLineLock, AFileThatIsNotOursToReadOrRemoveGivesNoFileOfOurOwn)
{
    const LockDirectory locks;
    write_text(locks.lock(), "");
    ASSERT_EQ(chmod(locks.lock().c_str(), 0), 0);
    ASSERT_EQ(chmod(locks.path.c_str(), 01777), 0);
    const int verdict = exit_status_of(start_take_as_another_user(locks.lock(), locks.path));
    if (verdict == 100) {
        SKIP_FOR_LACK_OF_SET_UP() << "needs root, to be another user than the file's owner";
    }
    EXPECT_EQ(verdict, static_cast<int>(LineLock::without_file));
    EXPECT_EQ(locks.names(), std::vector<std::string>{"LCK..ttyUSB0"});
}

// A lock path with no directory in it names a file of the working directory, and the temporary
// file is made there too: here, where only that directory may be written.
TEST(TakeLineLock, ALockPathWithoutADirectoryIsTakenInTheWorkingDirectory)
{
    const LockDirectory locks;
    ASSERT_EQ(chmod(locks.path.c_str(), 01777), 0);
    const pid_t child = start_take_as_another_user("LCK..ttyUSB0", locks.path);
    const int verdict = exit_status_of(child);
    if (verdict == 100) {
        SKIP_FOR_LACK_OF_SET_UP() << "needs root, to be a user who may write the working directory alone";
    }
    EXPECT_EQ(verdict, static_cast<int>(LineLock::taken));
    EXPECT_EQ(file_text(locks.lock()), lock_file_text(child));
    EXPECT_EQ(locks.names(), std::vector<std::string>{"LCK..ttyUSB0"}) << "the temporary file is left";
}

// A lock directory so deep that the temporary name, DIR/LTMP.<pid>, takes 512 characters: the
// name does not fit, and the take makes no file at all, none under the name cut short. One
// character less, and the lock is taken.
TEST(TakeLineLock, ATemporaryNameThatDoesNotFitMakesNoFile)
{
    const LockDirectory locks;
    for (const std::size_t length : {511u, 512u}) {
        SCOPED_TRACE(length);
        const std::string top = locks.path + "/" + std::to_string(length);
        const pid_t child = fork();
        if (child == 0) {
            const std::size_t directory_length = length - std::strlen("/LTMP.") - std::to_string(getpid()).size();
            std::string directory = top;
            while (directory_length - directory.size() > 202) {
                directory += "/" + std::string(200, 'd');
            }
            directory += "/" + std::string(directory_length - directory.size() - 1, 'd');
            fs::create_directories(directory);
            _exit(static_cast<int>(take_line_lock((directory + "/LCK..ttyUSB0").c_str())));
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(static_cast<LineLock>(WEXITSTATUS(status)), length < 512 ? LineLock::taken : LineLock::without_file);
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(top)) {
            if (!entry.is_directory()) {
                files.push_back(entry.path().filename());
            }
        }
        EXPECT_EQ(files, length < 512 ? std::vector<std::string>{"LCK..ttyUSB0"} : std::vector<std::string>{});
    }
}

// Another user's file under our temporary name, in a lock directory that everyone may write
// (sticky): we may neither make our temporary file there nor remove that one, and that file,
// which is not ours, never becomes the lock file.
TEST(TakeLineLock, AnotherUsersFileUnderTheTemporaryNameNeverBecomesTheLockFile)
{
    const LockDirectory locks;
    ASSERT_EQ(chmod(locks.path.c_str(), 01777), 0);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = start_take_as_another_user(locks.lock(), locks.path, go[0]);
    const std::string temporary = locks.path + "/LTMP." + std::to_string(child);
    const std::string planted = "not a lock file\n";
    write_text(temporary, planted);
    ASSERT_EQ(chmod(temporary.c_str(), 0666), 0);
    EXPECT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    const int verdict = exit_status_of(child);
    close(go[0]);
    if (verdict == 100) {
        SKIP_FOR_LACK_OF_SET_UP() << "needs root, to be another user than the file's owner";
    }
    EXPECT_EQ(verdict, static_cast<int>(LineLock::without_file));
    EXPECT_FALSE(fs::exists(locks.lock())) << "the other user's file was linked in as the lock file";
    EXPECT_EQ(file_text(temporary), planted);
}

// A stale file that another process is removing (it holds the file's flock) is left to it:
// the take steps aside round after round and ends with the line in use, leaving nothing open.
TEST(TakeLineLock, AStaleFileAnotherRemoverHoldsIsLeftToIt)
{
    const LockDirectory locks;
    const std::string stale = lock_file_text(gone_pid());
    write_text(locks.lock(), stale);
    const int held = open(locks.lock().c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        const auto open_descriptors = [] {
            const fs::directory_iterator all("/proc/self/fd");
            return std::distance(fs::begin(all), fs::end(all));
        };
        const auto before = open_descriptors();
        const LineLock result = take_line_lock(locks.lock().c_str());
        _exit(open_descriptors() != before ? 100 : static_cast<int>(result));
    }
    int status = 0;
    waitpid(child, &status, 0);
    const auto took = std::chrono::steady_clock::now() - start;
    close(held);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 100) << "a descriptor left open";
    EXPECT_EQ(static_cast<LineLock>(WEXITSTATUS(status)), LineLock::in_use);
    EXPECT_GE(took, std::chrono::milliseconds(100)) << "it stepped aside for the remover, round after round";
    EXPECT_EQ(file_text(locks.lock()), stale);
}

}  // namespace
