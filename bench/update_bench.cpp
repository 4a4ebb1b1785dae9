// SPDX-License-Identifier: MIT
// The updater's own cost: the image check, and the transfer loop against a device that
// answers at once, so that nothing but the updater's work is measured.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/instant_platform.h"
#include "flow/run.h"
#include "image/crc16.h"
#include "image/update_image.h"
#include "link/deadline.h"
#include "link/device_link.h"
#include "protocol/transfer.h"

namespace {

// Leaves 4 bytes of the image for the two fixed bytes and the 16-bit check that
// make_full_update_file appends. full_blocks rounds the payload up to whole 512-byte blocks.
constexpr std::uint32_t full_payload = image_capacity - 4;
constexpr std::uint32_t full_blocks = (full_payload + 511) / 512;

// A linear congruential sequence seeded with 1 that keeps the top byte of each state. Every call
// gives the same bytes for the same n, so runs can be compared with each other.
std::vector<std::uint8_t> sample(std::size_t n)
{
    std::vector<std::uint8_t> bytes(n);
    std::uint32_t state = 1;
    for (std::uint8_t& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

// A full-size update file in a scratch directory, which becomes the working directory.
void make_full_update_file()
{
    // The file is made once per process. Later benchmarks reuse it, and they depend on the working
    // directory staying the scratch directory.
    static bool made = false;
    if (made) {
        return;
    }
    // mkdtemp rewrites the XXXXXX in place, so dir has to be a writable static array. It then
    // names the created directory for the cleanup at exit.
    static char dir[] = "/tmp/veltrik-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
        std::abort();
    }
    // Removes only the update file and then the directory. rmdir leaves the directory in place if
    // anything else was put in it.
    std::atexit([] {
        std::remove((std::string(dir) + "/" + update_file_name).c_str());
        rmdir(dir);
    });
    std::vector<std::uint8_t> file = sample(full_payload);
    file.push_back(2);
    file.push_back(1);
    // The check covers the payload plus the two bytes just appended. It is stored high byte first,
    // which makes the file full_payload + 4 bytes long.
    const std::uint16_t check = image_crc16(file.data(), static_cast<std::uint32_t>(file.size()), image_crc_seed);
    file.push_back(static_cast<std::uint8_t>(check >> 8));
    file.push_back(static_cast<std::uint8_t>(check));
    std::FILE* out = std::fopen(update_file_name, "wb");
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
    made = true;
}

// The plain bit-by-bit CRC, for comparison with the table-driven one.
std::uint16_t bitwise_crc16(const std::uint8_t* data, std::uint32_t count, std::uint16_t seed)
{
    // The CRC is kept in 32 bits. Each byte is XORed into the high byte, then shifted out over
    // eight steps, XORing in 0x1021 whenever bit 15 was set. Masking back to 16 bits after each
    // byte drops the bits shifted above bit 15.
    std::uint32_t crc = seed;
    for (std::uint32_t i = 0; i < count; ++i) {
        crc ^= static_cast<std::uint32_t>(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000u) ? ((crc << 1) ^ 0x1021u) : (crc << 1);
        }
        crc &= 0xFFFFu;
    }
    return static_cast<std::uint16_t>(crc);
}

void BM_ImageCrc16TableDriven(benchmark::State& state)
{
    const std::vector<std::uint8_t> data = sample(image_capacity);
    for (auto _ : state) {
        // Checks image_capacity - 2 bytes, the same span as the table-driven benchmark.
        // DoNotOptimize keeps the unused result from being optimised away.
        benchmark::DoNotOptimize(image_crc16(data.data(), image_capacity - 2, image_crc_seed));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (image_capacity - 2));
}
BENCHMARK(BM_ImageCrc16TableDriven)->Unit(benchmark::kMillisecond);

void BM_ImageCrc16BitByBit(benchmark::State& state)
{
    const std::vector<std::uint8_t> data = sample(image_capacity);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bitwise_crc16(data.data(), image_capacity - 2, image_crc_seed));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (image_capacity - 2));
}
BENCHMARK(BM_ImageCrc16BitByBit)->Unit(benchmark::kMillisecond);

void BM_LoadAndCheckFullFile(benchmark::State& state)
{
    make_full_update_file();
    for (auto _ : state) {
        // The image is reset on every iteration so that each load starts from empty. A failed load
        // or check marks the benchmark with an error.
        reset_update_image();
        if (!load_update_file() || !check_update_image()) {
            state.SkipWithError("the update file did not pass");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image_capacity);
}
BENCHMARK(BM_LoadAndCheckFullFile)->Unit(benchmark::kMillisecond);

// The transfer loop alone: 9,766 block exchanges, with the progress line and key test.
void BM_TransferFullImage(benchmark::State& state)
{
    make_full_update_file();
    // Loading, checking and opening run once, outside the timed loop, so the timing covers only
    // transfer_image and reset_transfer.
    reset_update_image();
    load_update_file();
    check_update_image();
    DriverHandle handle = nullptr;
    driver_open(0, &handle);
    device_link = DeviceLink{handle, true, driver_ok};
    for (auto _ : state) {
        reset_transfer();
        // No 8-byte write comes before this transfer, so block mode has to be set by hand;
        // driver_open above left the fake device in command mode.
        instant_device_expect_blocks();
        if (transfer_image(update_image) != Outcome::next) {
            state.SkipWithError("the transfer did not complete");
        }
    }
    // With the iteration-invariant rate, the counter is full_blocks × iterations per second.
    // kInvert turns that into seconds per block.
    state.counters["per_block"] =
        benchmark::Counter(full_blocks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TransferFullImage)->Unit(benchmark::kMillisecond);

// A whole run: banner, load and check, connect, wake, versions, erase, transfer, ending.
void BM_WholeUpdateFullImage(benchmark::State& state)
{
    make_full_update_file();
    for (auto _ : state) {
        // The fake console answers 'y' and never waits. Every run reopens the driver, which
        // returns the device to command mode, so each iteration goes through the whole exchange.
        // Any result other than 1 marks an error.
        if (run_update() != 1) {
            state.SkipWithError("the update did not succeed");
        }
    }
    state.counters["per_block"] =
        benchmark::Counter(full_blocks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WholeUpdateFullImage)->Unit(benchmark::kMillisecond);

}  // namespace
