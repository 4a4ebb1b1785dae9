// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A file that appears at its path complete or not at all. The bytes go to a temporary file
// beside it, which is renamed over the path only once everything is written and synced.
// Until then an error, an interrupt (SIGINT), a termination (SIGTERM) or a hang-up (SIGHUP)
// removes the temporary file. One output at a time per process.

struct OutputFile {
    std::FILE* file;
    const char* path;
};

// Creates the temporary file. False, with the error reported, when it cannot be created.
bool begin_output(const char* path, OutputFile& output);

// False, with the error reported, when the bytes cannot be written.
bool write_output(OutputFile& output, const std::uint8_t* bytes, std::size_t count);

// Flushes, syncs and renames the temporary file to the path. Without `replace` an existing
// file at the path is left alone and the output fails. On any failure the temporary file
// is removed and the error reported.
bool commit_output(OutputFile& output, bool replace);

// Removes the temporary file.
void abandon_output(OutputFile& output);
