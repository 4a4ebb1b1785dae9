// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

// The update file as the platform reads it: one file at a time, opened for reading in binary
// mode (bytes arrive unchanged), without the C library's streams, so that nothing is
// allocated for it. One backend per platform.

// Opens the named file in the working directory; false when it cannot be opened, and for
// anything but a file (Linux: a directory opens, and reads nothing), without waiting. A run
// opens it once; a file opened before must have been closed.
bool open_update_file(const char* name);

// Reads up to capacity bytes into `into`, from the start of the open file, as one request;
// returns the number delivered. The request is repeated for the rest only where the system
// delivers less than the file holds (see read_in_pieces). A read error ends it with what was
// delivered before.
std::uint32_t read_update_file(std::uint8_t* into, std::uint32_t capacity);

// Closes the file if it is open.
void close_update_file();
