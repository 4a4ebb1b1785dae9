// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#endif

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "image/read_in_pieces.h"
#include "image/update_image.h"
#include "tests/support/update_files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

#ifdef _WIN32
// Whether the update file is held open (1) or not (0). Opened without sharing, a file can be
// only while no one else holds it. (Under wine, /proc shows wine's own descriptors and the
// process's handle count is not kept, so neither can be counted.)
int open_descriptors()
{
    const HANDLE alone = CreateFileA("Veltrik.fwu", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (alone == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_SHARING_VIOLATION ? 1 : 0;
    }
    CloseHandle(alone);
    return 0;
}
#else
// The descriptors the process holds open.
int open_descriptors()
{
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    while (fds != nullptr && readdir(fds) != nullptr) {
        ++count;
    }
    if (fds != nullptr) {
        closedir(fds);
    }
    return count;
}
#endif

bool zero_from(std::uint32_t offset)
{
    auto* end = update_image.data + sizeof update_image.data;
    return std::all_of(update_image.data + offset, end, [](std::uint8_t b) { return b == 0; });
}

Bytes with_crlf_and_eof_bytes()
{
    Bytes payload = sample_payload(700);
    const Bytes special = {0x1A, 0x0D, 0x0A, 0x0D, 0x0A, 0x1A, 0x1A, 0x0A, 0x0D, 0x00};
    std::copy(special.begin(), special.end(), payload.begin() + 300);
    return payload;
}

Bytes check_bytes_swapped()
{
    Bytes file = make_update_file(sample_payload(100), 1, 2);
    std::swap(file[file.size() - 1], file[file.size() - 2]);
    return file;
}

Bytes version_changed()
{
    Bytes file = make_update_file(sample_payload(100), 1, 2);
    file[file.size() - 3] = 3;
    return file;
}

struct FileCase {
    const char* name;
    Bytes file;
    bool passes;
};

TEST(UpdateImage, ChecksFilesAsTheyAreLoaded)
{
    const FileCase cases[] = {
        {"worked example, 13 bytes",
         {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x02, 0x07, 0xBE, 0x60},
         true},
        {"worked example, 4 bytes", {0x01, 0x00, 0xA3, 0xCA}, true},
        {"payload with 0x1A and CR LF", make_update_file(with_crlf_and_eof_bytes(), 3, 4), true},
        {"check bytes swapped", check_bytes_swapped(), false},
        {"version byte changed", version_changed(), false},
        {"empty file", {}, false},
        {"1 byte", {0x01}, false},
        {"2 bytes", {0x56, 0xA8}, false},
        {"3 bytes", {0x01, 0x56, 0xA8}, false},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset_update_image();
        write_update_file(c.file);
        ASSERT_TRUE(load_update_file());
        ASSERT_EQ(update_image.length, c.file.size());
        EXPECT_TRUE(std::equal(c.file.begin(), c.file.end(), update_image.data)) << "loaded unchanged";
        EXPECT_EQ(check_update_image(), c.passes);
        EXPECT_TRUE(zero_from(update_image.length));
    }
    reset_update_image();
}

// A platform whose read requests deliver as a script says: each entry is what one request
// reports (a count, 0 for the end, -1 for an error); it places that many bytes of the file,
// or as many as it was asked for when it reports more.
struct ScriptedReads {
    Bytes file;
    std::vector<std::int64_t> reports;
    std::size_t next = 0;
    std::uint8_t* base = nullptr;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;  // offset and count of each request
};

ScriptedReads scripted;

std::int64_t scripted_request(std::uint8_t* into, std::uint32_t count)
{
    const auto offset = static_cast<std::uint32_t>(into - scripted.base);
    scripted.asked.emplace_back(offset, count);
    const std::int64_t report = scripted.next < scripted.reports.size() ? scripted.reports[scripted.next++] : 0;
    for (std::int64_t i = 0; i < std::min<std::int64_t>(report, count); ++i) {
        into[i] = scripted.file[offset + static_cast<std::size_t>(i)];
    }
    return report;
}

TEST(UpdateImage, FileReadInPiecesIsPutTogetherAndNeverPastTheStorage)
{
    using Asked = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    constexpr std::uint32_t capacity = 1000;
    const struct {
        const char* name;
        std::uint64_t size;
        std::vector<std::int64_t> reports;
        std::uint32_t read;
        Asked asked;
    } cases[] = {
        {"one request takes the whole file", 700, {700}, 700, {{0, 1000}}},
        {"pieces are put together in order", 700, {300, 250, 150}, 700, {{0, 1000}, {300, 700}, {550, 450}}},
        {"a read error keeps the pieces before it", 700, {300, -1}, 300, {{0, 1000}, {300, 700}}},
        {"a file that ends before its size", 700, {300, 0}, 300, {{0, 1000}, {300, 700}}},
        {"a file longer than the storage fills it", 3000, {600, 400}, 1000, {{0, 1000}, {600, 400}}},
        {"a request that reports more than it was asked for", 3000, {600, 900, 500}, 1000, {{0, 1000}, {600, 400}}},
        {"a file of no size is not read", 0, {700}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes storage(capacity + 64, 0xEE);  // what lies behind the capacity must stay as it is
        scripted = ScriptedReads{sample_payload(3000), c.reports, 0, storage.data(), {}};
        EXPECT_EQ(read_in_pieces(scripted_request, storage.data(), capacity, c.size), c.read);
        EXPECT_EQ(scripted.asked, c.asked);
        EXPECT_TRUE(
            std::equal(storage.begin(), storage.begin() + static_cast<std::ptrdiff_t>(c.read), scripted.file.begin()));
        EXPECT_TRUE(std::all_of(storage.begin() + capacity, storage.end(), [](std::uint8_t b) { return b == 0xEE; }));
    }
}

TEST(UpdateImage, AccessorsReadTheTrailer)
{
    const struct {
        Bytes file;
        std::uint32_t payload;
        std::uint8_t major;
        std::uint8_t minor;
        std::uint16_t check_value;
    } files[] = {
        {{0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x02, 0x07, 0xBE, 0x60}, 9, 2, 7, 0xBE60},
        {{0x01, 0x00, 0xA3, 0xCA}, 0, 1, 0, 0xA3CA},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.file.size());
        reset_update_image();
        write_update_file(f.file);
        ASSERT_TRUE(load_update_file());
        ASSERT_TRUE(check_update_image());
        EXPECT_EQ(payload_length(update_image), f.payload);
        EXPECT_EQ(new_version(update_image).major, f.major);
        EXPECT_EQ(new_version(update_image).minor, f.minor);
        EXPECT_EQ(stored_check_value(update_image), f.check_value);
    }
    reset_update_image();
}

TEST(UpdateImage, MissingFileIsNotLoaded)
{
    reset_update_image();
    remove_update_file();
    EXPECT_FALSE(load_update_file());
    EXPECT_EQ(update_image.length, 0u);
}

TEST(UpdateImage, FileIsClosedAfterAGoodCheckAndKeptOpenAfterABadOne)
{
    reset_update_image();
    const int before = open_descriptors();
    write_update_file(make_update_file(sample_payload(10), 1, 1));
    ASSERT_TRUE(load_update_file());
    EXPECT_EQ(open_descriptors(), before + 1);
    ASSERT_TRUE(check_update_image());
    EXPECT_EQ(open_descriptors(), before);

    reset_update_image();
    write_update_file(check_bytes_swapped());
    ASSERT_TRUE(load_update_file());
    ASSERT_FALSE(check_update_image());
    EXPECT_EQ(open_descriptors(), before + 1);
    reset_update_image();
    EXPECT_EQ(open_descriptors(), before);
}

#ifndef _WIN32
// Only a regular file is an update file: anything else is not loaded, and nothing of it stays
// open. A directory opens, and reads nothing, so its check fails.
TEST(UpdateImage, WhatIsNotAFileIsNotLoadedAndNotKeptOpen)
{
    reset_update_image();
    remove_update_file();
    const int before = open_descriptors();
    ASSERT_EQ(symlink("/dev/null", "Veltrik.fwu"), 0);
    EXPECT_FALSE(load_update_file()) << "a device";
    EXPECT_EQ(open_descriptors(), before);
    remove_update_file();

    ASSERT_EQ(mkdir("Veltrik.fwu", 0700), 0);
    ASSERT_TRUE(load_update_file()) << "a directory";
    EXPECT_EQ(update_image.length, 0u);
    EXPECT_FALSE(check_update_image());
    reset_update_image();
    EXPECT_EQ(open_descriptors(), before);
    ASSERT_EQ(rmdir("Veltrik.fwu"), 0);
}

// Runs body in a child process, which ends with its result, or is ended after 20 s; the
// child's wait status.
int status_of_child(int (*body)())
{
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

// Started with no controlling terminal (setsid), the updater does not make a terminal found
// under the update file's name its own: it would lead that terminal's session, and that
// terminal's hang-up would end the run.
TEST(UpdateImage, ATerminalInTheFilesPlaceDoesNotBecomeTheControllingTerminal)
{
    reset_update_image();
    remove_update_file();
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    char terminal[64];
    ASSERT_EQ(grantpt(master) | unlockpt(master) | ptsname_r(master, terminal, sizeof terminal), 0);
    ASSERT_EQ(symlink(terminal, "Veltrik.fwu"), 0);
    const int status = status_of_child([] {
        if (setsid() < 0) {
            return 100;
        }
        const bool loaded = load_update_file();
        const int controlling = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        return loaded ? 101 : controlling >= 0 ? 102 : 0;
    });
    close(master);
    remove_update_file();
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 100) << "setsid failed";
    EXPECT_NE(WEXITSTATUS(status), 101) << "a terminal was loaded";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the terminal became the controlling one";
}

// A file that holds less than its size says (a sysfs attribute, or a file cut short while it
// is read) is read to its end, whatever an earlier call left in errno: the end of the file is
// no interrupted read to try again.
TEST(UpdateImage, FileEndingBeforeItsSizeIsReadToItsEnd)
{
    static const char* const attribute = "/sys/devices/system/cpu/online";
    struct stat facts {};
    static Bytes content(256);
    const int in = open(attribute, O_RDONLY | O_CLOEXEC);
    const ssize_t got = in >= 0 ? read(in, content.data(), content.size()) : -1;
    if (in >= 0) {
        close(in);
    }
    content.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    if (stat(attribute, &facts) != 0 || content.empty() || facts.st_size <= static_cast<off_t>(content.size())) {
        GTEST_SKIP() << "needs sysfs, whose files say they hold more than they do";
    }
    reset_update_image();
    remove_update_file();
    ASSERT_EQ(symlink(attribute, "Veltrik.fwu"), 0);
    const int status = status_of_child([] {
        errno = EINTR;
        if (!load_update_file()) {
            return 1;
        }
        return update_image.length == content.size() && std::equal(content.begin(), content.end(), update_image.data)
                   ? 0
                   : 2;
    });
    remove_update_file();
    ASSERT_TRUE(WIFEXITED(status)) << "the read went on past the end of the file";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

TEST(UpdateImage, FullSizeFileFillsTheCapacityAndKeepsTheZeroFill)
{
    reset_update_image();
    const Bytes file = make_update_file(sample_payload(image_capacity - 4), 9, 9);
    write_update_file(file);
    ASSERT_TRUE(load_update_file());
    ASSERT_TRUE(check_update_image());
    EXPECT_EQ(payload_length(update_image), 4'999'996u);
    EXPECT_TRUE(zero_from(image_capacity));

    // A smaller file afterwards leaves nothing of the larger one behind.
    reset_update_image();
    write_update_file(make_update_file(sample_payload(600), 1, 0));
    ASSERT_TRUE(load_update_file());
    ASSERT_TRUE(check_update_image());
    EXPECT_TRUE(zero_from(update_image.length));
    reset_update_image();
}

TEST(UpdateImage, LongerFileIsCheckedOverItsFirstFiveMillionBytes)
{
    reset_update_image();
    Bytes file = make_update_file(sample_payload(image_capacity - 4), 4, 2);
    const Bytes tail = sample_payload(3000, 7);
    file.insert(file.end(), tail.begin(), tail.end());
    write_update_file(file);
    ASSERT_TRUE(load_update_file());
    EXPECT_EQ(update_image.length, image_capacity);
    EXPECT_TRUE(check_update_image());
    EXPECT_EQ(new_version(update_image).major, 4);
    EXPECT_TRUE(zero_from(image_capacity));

    // The same tail on a file whose first 5,000,000 bytes carry no valid check value.
    reset_update_image();
    file = sample_payload(image_capacity + 10);
    write_update_file(file);
    ASSERT_TRUE(load_update_file());
    EXPECT_FALSE(check_update_image());
    reset_update_image();
}

}  // namespace
