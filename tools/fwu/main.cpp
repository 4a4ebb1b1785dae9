// veltrik-make-fwu: writes an update file with a sample payload, for the demo and for
// trying the updater against the simulator.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "image/crc16.h"
#include "image/update_image.h"

namespace {

bool parse_u32(std::string_view text, std::uint32_t max, std::uint32_t& value)
{
    const char* end = text.data() + text.size();
    const auto [stop, fault] = std::from_chars(text.data(), end, value);
    return !text.empty() && fault == std::errc{} && stop == end && value <= max;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: veltrik-make-fwu [--size BYTES] [--version MAJOR.MINOR] [--seed N] [--out FILE]\n"
                 "Writes a payload of BYTES sample bytes (default 65536), the version (default 2.1) and\n"
                 "the check value to FILE (default %s).\n",
                 update_file_name);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::uint32_t size = 65536;
    std::uint32_t major = 2;
    std::uint32_t minor = 1;
    std::uint32_t seed = 1;
    const char* out = update_file_name;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view name = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string_view value = argv[i + 1];
        bool ok = true;
        if (name == "--size") {
            ok = parse_u32(value, image_capacity - image_trailer_size, size);
        } else if (name == "--version") {
            const std::size_t point = value.find('.');
            ok = point != std::string_view::npos && parse_u32(value.substr(0, point), 255, major) &&
                 parse_u32(value.substr(point + 1), 255, minor);
        } else if (name == "--seed") {
            ok = parse_u32(value, 0xFFFFFFFF, seed);
        } else if (name == "--out") {
            out = argv[i + 1];
        } else {
            ok = false;
        }
        if (!ok) {
            return usage();
        }
    }

    std::vector<std::uint8_t> file(size);
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::uint8_t& byte : file) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    file.push_back(static_cast<std::uint8_t>(major));
    file.push_back(static_cast<std::uint8_t>(minor));
    const std::uint16_t check = image_crc16(file.data(), static_cast<std::uint32_t>(file.size()), image_crc_seed);
    file.push_back(static_cast<std::uint8_t>(check >> 8));
    file.push_back(static_cast<std::uint8_t>(check & 0xFF));

    std::FILE* target = std::fopen(out, "wb");
    if (target == nullptr) {
        std::perror(out);
        return 1;
    }
    const bool written = std::fwrite(file.data(), 1, file.size(), target) == file.size();
    if (std::fclose(target) != 0 || !written) {
        std::perror(out);
        return 1;
    }
    std::printf("%s: %u payload bytes, version %u.%u\n", out, size, major, minor);
    return 0;
}
