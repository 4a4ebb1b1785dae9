// SPDX-License-Identifier: MIT
// The update file on Windows: CreateFile and ReadFile on a handle.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "image/read_in_pieces.h"
#include "image/update_file.h"

namespace {

HANDLE update_file = INVALID_HANDLE_VALUE;

std::int64_t read_request(std::uint8_t* into, std::uint32_t count)
{
    DWORD got = 0;
    return ReadFile(update_file, into, count, &got, nullptr) == 0 ? -1 : static_cast<std::int64_t>(got);
}

}  // namespace

bool open_update_file(const char* name)
{
    // Shared as the C library shares the files it opens: others may read and write it meanwhile.
    // A directory does not open. Only a file on disk is an update file: a pipe or a device, read,
    // could wait for input that never comes.
    const HANDLE opened = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        return false;
    }
    if (GetFileType(opened) != FILE_TYPE_DISK) {
        CloseHandle(opened);
        return false;  // no file on disk
    }
    update_file = opened;
    return true;
}

std::uint32_t read_update_file(std::uint8_t* into, std::uint32_t capacity)
{
    LARGE_INTEGER size{};
    if (update_file == INVALID_HANDLE_VALUE || GetFileSizeEx(update_file, &size) == 0) {
        return 0;
    }
    return read_in_pieces(read_request, into, capacity, static_cast<std::uint64_t>(size.QuadPart));
}

void close_update_file()
{
    if (update_file != INVALID_HANDLE_VALUE) {
        CloseHandle(update_file);
        update_file = INVALID_HANDLE_VALUE;
    }
}
