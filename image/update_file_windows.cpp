// SPDX-License-Identifier: MIT
// The update file on Windows: CreateFile and ReadFile on a handle.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "image/update_file.h"

namespace {
HANDLE update_file = INVALID_HANDLE_VALUE;
}

bool open_update_file(const char* name)
{
    close_update_file();
    // Shared as the C library shares the files it opens: others may read and write it meanwhile.
    update_file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    return update_file != INVALID_HANDLE_VALUE;
}

std::uint32_t read_update_file(std::uint8_t* into, std::uint32_t capacity)
{
    if (update_file == INVALID_HANDLE_VALUE) {
        return 0;
    }
    // A disk file says how much it holds; a read that delivers that much (or the capacity) is
    // the only one. Anything else is read until it ends.
    LARGE_INTEGER holds{};
    const bool sized = GetFileType(update_file) == FILE_TYPE_DISK && GetFileSizeEx(update_file, &holds) != 0;
    std::uint32_t delivered = 0;
    while (delivered < capacity && !(sized && delivered >= static_cast<std::uint64_t>(holds.QuadPart))) {
        DWORD got = 0;
        if (ReadFile(update_file, into + delivered, capacity - delivered, &got, nullptr) == 0 || got == 0) {
            break;  // the end of the file, or a read error: the bytes so far are what was loaded
        }
        delivered += got;
    }
    return delivered;
}

void close_update_file()
{
    if (update_file != INVALID_HANDLE_VALUE) {
        CloseHandle(update_file);
        update_file = INVALID_HANDLE_VALUE;
    }
}
