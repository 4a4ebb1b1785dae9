// SPDX-License-Identifier: MIT
#include "tests/support/update_files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>

#include "image/crc16.h"
#include "image/update_image.h"

std::vector<std::uint8_t> make_update_file(const std::vector<std::uint8_t>& payload, std::uint8_t major,
                                           std::uint8_t minor)
{
    // Layout: payload, major, minor, then a check value over all of these, high byte first;
    // payload "123456789" with version 2.7 ends in 0xBE 0x60.
    std::vector<std::uint8_t> file = payload;
    file.push_back(major);
    file.push_back(minor);
    const std::uint16_t check = image_crc16(file.data(), static_cast<std::uint32_t>(file.size()), image_crc_seed);
    file.push_back(static_cast<std::uint8_t>(check >> 8));
    file.push_back(static_cast<std::uint8_t>(check & 0xFF));
    return file;
}

std::vector<std::uint8_t> sample_payload(std::size_t n, std::uint32_t seed)
{
    std::vector<std::uint8_t> payload(n);
    // The seed is scrambled before the generator starts, and only the top byte of each state is
    // kept, because a linear congruential generator's low bits repeat with short periods.
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::uint8_t& byte : payload) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return payload;
}

namespace {

// Remembered for the exit handler, which cannot be given arguments.
std::filesystem::path scratch_made;

// Leaves the scratch directory and removes it with everything in it.
void remove_scratch_directory()
{
    std::error_code ignored;
    // The process's working directory lies inside the scratch directory, so it moves out before
    // removing it; errors are ignored at exit.
    std::filesystem::current_path(std::filesystem::temp_directory_path(ignored), ignored);
    std::filesystem::remove_all(scratch_made, ignored);
}

}  // namespace

const std::string& scratch_directory()
{
    // Built once, on the first call; later calls return the same path and do not change directory
    // again.
    static const std::string directory = [] {
        namespace fs = std::filesystem;
        std::error_code error;
        const fs::path temporary = fs::temp_directory_path(error);
        std::random_device random;
        // create_directory returns false without an error when the name is already taken, so
        // another random name is tried; any error ends the attempts.
        for (int attempt = 0; !error && attempt < 100; ++attempt) {
            const fs::path name = temporary / ("veltrik-tests-" + std::to_string(random()));
            if (fs::create_directory(name, error)) {
                fs::current_path(name, error);
                if (!error) {
                    scratch_made = name;
                    // Registered only once, since this lambda runs only once.
                    std::atexit(remove_scratch_directory);
                    return name.string();
                }
            }
        }
        std::fprintf(stderr, "scratch directory: %s\n", error.message().c_str());
        // The tests cannot place their files without the directory, so the program stops.
        std::abort();
    }();
    return directory;
}

void write_update_file(const std::vector<std::uint8_t>& bytes)
{
    // Called for its effect: update_file_name is relative and must land in the scratch directory.
    scratch_directory();
    std::FILE* file = std::fopen(update_file_name, "wb");
    // A short write or a failed close aborts as well, so no test runs against a partial file.
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) {
        std::perror("writing the update file");
        std::abort();
    }
}

void remove_update_file()
{
    scratch_directory();
    // A missing file is acceptable here, so the result is not checked.
    std::remove(update_file_name);
}
