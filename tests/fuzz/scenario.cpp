// SPDX-License-Identifier: MIT
#include "tests/fuzz/scenario.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <sstream>

#include "tests/fuzz/fuzz_input.h"

namespace fuzz {

bool whole_transfers_at_capacity = true;

namespace {

constexpr std::uint32_t tick_starts[] = {
    0u, 1u, 0xFFFFFFFFu, 0xFFFFFFFFu - 999u, 0xFFFFFFFFu - 4999u, 0xFFFFFFFFu - 1200u, 0x80000000u, 123'456u};
// Delays around the driver's 300 ms timeout, the 1000 ms reply limit and the 5000 ms erase limit.
constexpr std::uint32_t reply_delays[] = {0,    1,    2,    50,   299,  300,  301,  600,  999,  1000,
                                          1001, 1200, 1300, 2500, 4900, 4999, 5000, 5001, 5300, 7000};
constexpr std::uint32_t call_durations[] = {1,   2,   50,   299,  300,  301,
                                            500, 999, 1000, 1001, 1500, longest_driver_call_ms};
constexpr std::uint32_t short_counts[] = {0, 1, 2, 3, 4, 5, 7, 100, 511};
constexpr std::uint64_t key_gaps[] = {0, 1, 5, 100, 300, 1000, 1200, 3000, 4000, 10'000, 60'000, 3'600'000};
// Payload lengths at the edges of blocks and progress figures.
constexpr std::uint32_t edge_payloads[] = {0,    1,      2,      511,    512,    513,    1023,   1024,
                                           1025, 10'239, 10'240, 10'241, 50'688, 50'689, 51'200, 51'201};
constexpr std::uint32_t big_lengths[] = {4'999'999, 5'000'000, 5'000'001, 5'000'512};

using File = std::shared_ptr<const std::vector<std::uint8_t>>;

File shared(std::vector<std::uint8_t> bytes)
{
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// The payload that a seed makes: `length` bytes into `out`.
void fill_payload(std::uint8_t* out, std::size_t length, std::uint8_t seed)
{
    std::uint32_t state = seed * 2'654'435'761u;
    for (std::size_t i = 0; i < length; ++i) {
        state = state * 1'664'525u + 1'013'904'223u;
        out[i] = seed == 0 ? 0 : static_cast<std::uint8_t>(state >> 24);
    }
}

std::vector<std::uint8_t> generated_payload(std::size_t length, std::uint8_t seed)
{
    std::vector<std::uint8_t> payload;
    payload.reserve(length + 4);  // room for the version and check value that follow
    payload.resize(length);
    fill_payload(payload.data(), length, seed);
    return payload;
}

// The payload with its version and check value appended; `after_payload` is the CRC register
// after the payload, from the seed of the update file's check value.
void append_version_and_check(std::vector<std::uint8_t>& payload, std::uint16_t after_payload, std::uint8_t major,
                              std::uint8_t minor)
{
    payload.push_back(major);
    payload.push_back(minor);
    const std::uint16_t check = reference_crc16(payload.data() + payload.size() - 2, 2, after_payload);
    payload.push_back(static_cast<std::uint8_t>(check >> 8));
    payload.push_back(static_cast<std::uint8_t>(check & 0xFF));
}

constexpr std::uint32_t image_capacity = 5'000'000;
constexpr std::uint32_t longest_payload = image_capacity - 4;

// The payload of a file at the capacity for one seed, longest_payload bytes, with the CRC
// registers after all of it but its last byte and after all of it.
struct CapacityPayload {
    int seed = -1;
    std::vector<std::uint8_t> bytes;
    std::uint16_t after[2] = {};
};

// The payload of this seed. The payloads of the last two seeds are kept: while fuzzing, a
// file at the capacity is mostly changed to another seed and back.
const CapacityPayload& capacity_payload(std::uint8_t seed)
{
    static CapacityPayload kept[2];
    static std::size_t used_last = 0;
    std::size_t i = kept[0].seed == seed ? 0 : kept[1].seed == seed ? 1 : 1 - used_last;
    CapacityPayload& payload = kept[i];
    if (payload.seed != seed) {
        payload.bytes.resize(longest_payload);
        fill_payload(payload.bytes.data(), longest_payload, seed);
        payload.after[0] = reference_crc16(payload.bytes.data(), longest_payload - 1, 0x56A8);
        payload.after[1] = reference_crc16(payload.bytes.data() + longest_payload - 1, 1, payload.after[0]);
        payload.seed = seed;
    }
    used_last = i;
    return payload;
}

// A file of `length` bytes at the capacity: only its first 5,000,000 bytes are the image, the
// rest is 0xA5 and ignored. Making one takes long, and so does allocating five megabytes under
// the sanitizer, so the files made last are kept with what they were made from: another
// length or version of a kept seed costs a copy. A kept file is made again only once nothing
// else holds it (no scenario, file on disk or verdict), so that no file changes in use.
File capacity_file(std::uint32_t length, std::uint8_t seed, std::uint8_t major, std::uint8_t minor)
{
    struct Made {
        std::shared_ptr<std::vector<std::uint8_t>> file;
        std::uint32_t recipe = 0;
    };
    static Made made[3];
    const std::uint32_t recipe = length ^ (std::uint32_t{seed} << 24 | std::uint32_t{major} << 16 | minor);
    for (const Made& kept : made) {
        if (kept.file && kept.file->size() == length && kept.recipe == recipe) {
            return kept.file;
        }
    }
    Made* spare = std::find_if(std::begin(made), std::end(made), [](const Made& m) { return m.file.use_count() <= 1; });
    if (spare == std::end(made)) {
        spare = &made[0];
        spare->file = nullptr;  // all in use: its holders keep theirs, and this one is new
    }
    if (!spare->file) {
        spare->file = std::make_shared<std::vector<std::uint8_t>>();
    }
    const CapacityPayload& payload = capacity_payload(seed);
    const std::uint32_t payload_length = (length < image_capacity ? length : image_capacity) - 4;
    std::vector<std::uint8_t>& file = *spare->file;
    file.resize(payload_length);
    std::memcpy(file.data(), payload.bytes.data(), payload_length);
    append_version_and_check(file, payload.after[payload_length == longest_payload ? 1 : 0], major, minor);
    file.resize(length, 0xA5);
    spare->recipe = recipe;
    return spare->file;
}

File decode_update_file(FuzzInput& in)
{
    // Files at the capacity are slow to make and check: one scenario in thirty-two.
    const std::uint8_t choice = in.byte() % 32;
    const std::uint8_t mode = choice < 8 ? choice : 2;
    const std::uint8_t major = in.byte();
    const std::uint8_t minor = in.byte();
    const std::uint8_t seed = in.byte();
    switch (mode) {
    case 0:
        return nullptr;
    case 1:
        return shared(in.bytes(in.byte() % 4));  // too short to hold version and check value
    case 2:
    case 3:
        return shared(good_update_file(generated_payload(in.u16() % 4200, seed), major, minor));
    case 4:
        return shared(good_update_file(generated_payload(in.pick(edge_payloads), seed), major, minor));
    case 5: {
        std::vector<std::uint8_t> file = good_update_file(generated_payload(in.u16() % 1100, seed), major, minor);
        file[in.u16() % file.size()] ^= static_cast<std::uint8_t>(in.byte() | 1);
        return shared(std::move(file));
    }
    case 6:
        return capacity_file(in.pick(big_lengths), seed, major, minor);
    default:
        return shared(in.bytes(in.byte() % 40));
    }
}

std::vector<std::uint8_t> decode_wake_answer(FuzzInput& in)
{
    switch (in.byte() % 6) {
    case 0:
        return {0x5A, 0x5A, 0x64, 0x00, 0x71, 0x43};
    case 1:
        return {};
    case 2:
        return {0x5A, 0x5A, 0x64, in.byte(), 0x71, 0x43};
    case 3:
        return {0x58, 0x5A, 0x64, 0x00};
    case 4:
        return {0x5A};
    default:
        return in.bytes(in.byte() % 8);
    }
}

ReplyTwist decode_reply_twist(FuzzInput& in)
{
    ReplyTwist twist;
    const std::uint8_t action = in.byte() % 10;
    twist.delay_ms = in.pick(reply_delays);
    switch (action) {
    case 0:
    case 1:
        twist.action = ReplyTwist::Action::pass;
        break;
    case 2:
        twist.action = ReplyTwist::Action::delay;
        break;
    case 3:
        twist.action = ReplyTwist::Action::drop;
        break;
    case 4:
        twist.action = ReplyTwist::Action::change_byte;
        twist.position = in.u16();
        twist.value = static_cast<std::uint8_t>(in.byte() | 1);
        break;
    case 5:
        twist.action = ReplyTwist::Action::truncate;
        twist.position = in.u16();
        break;
    case 6:
        twist.action = ReplyTwist::Action::append;
        twist.bytes = in.bytes(1 + in.byte() % 6);
        break;
    case 7:
        twist.action = ReplyTwist::Action::replace;
        twist.bytes = in.bytes(in.byte() % 9);
        break;
    default:
        twist.action = ReplyTwist::Action::split;
        twist.position = in.u16();
        twist.second_delay_ms = in.pick(reply_delays);
        break;
    }
    return twist;
}

std::optional<fake::CallRule> decode_call_twist(FuzzInput& in)
{
    const std::uint8_t kind = in.byte() % 8;
    if (kind < 4) {
        return std::nullopt;
    }
    fake::CallRule rule;
    if (kind == 4) {
        rule.status = 1 + in.byte() % 30u;
        rule.duration_ms = in.pick(call_durations);  // a failing call still takes a moment
    }
    if (kind == 5 || kind == 7) {
        rule.move_at_most = in.pick(short_counts);
    }
    if (kind == 6 || kind == 7) {
        rule.duration_ms = in.pick(call_durations);
    }
    return rule;
}

int decode_key_code(FuzzInput& in)
{
    const std::uint8_t choice = in.byte() % 8;
    constexpr int characters[] = {'y', 'Y', 'n', 'N'};
    if (choice < 4) {
        return characters[choice];
    }
    if (choice < 6) {
        return fake::function_key;
    }
    return in.byte();
}

}  // namespace

std::uint16_t reference_crc16(const std::uint8_t* data, std::size_t count, std::uint16_t seed)
{
    // The register after each possible byte, from the bit-by-bit definition, for speed on
    // files of megabytes.
    static const std::vector<std::uint16_t> after_byte = [] {
        std::vector<std::uint16_t> table(256);
        for (std::uint32_t byte = 0; byte < 256; ++byte) {
            std::uint32_t crc = byte << 8;
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc & 0x8000u) != 0 ? (crc << 1) ^ 0x1021u : crc << 1;
            }
            table[byte] = static_cast<std::uint16_t>(crc);
        }
        return table;
    }();
    std::uint32_t crc = seed;
    for (std::size_t i = 0; i < count; ++i) {
        crc = (crc << 8 ^ after_byte[(crc >> 8 ^ data[i]) & 0xFFu]) & 0xFFFFu;
    }
    return static_cast<std::uint16_t>(crc);
}

std::vector<std::uint8_t> good_update_file(std::vector<std::uint8_t> payload, std::uint8_t major, std::uint8_t minor)
{
    const std::uint16_t after_payload = reference_crc16(payload.data(), payload.size(), 0x56A8);
    append_version_and_check(payload, after_payload, major, minor);
    return payload;
}

Scenario decode_scenario(const std::uint8_t* data, std::size_t size)
{
    FuzzInput in(data, size);
    Scenario s;
    const std::uint8_t header = in.byte();
    s.tick_start = (header & 0x07) == 7 ? in.u32() : tick_starts[header & 0x07];
    s.silent_after_twists = (header & 0x10) != 0;
    s.device_present = (header & 0x28) != 0x28;  // absent in one scenario in four
    s.update_file = decode_update_file(in);
    if (!whole_transfers_at_capacity && s.update_file && s.update_file->size() > 4'000'000) {
        s.silent_after_twists = true;
    }

    std::uint64_t at = 0;
    for (std::uint8_t n = in.byte() % 9; n > 0; --n) {
        at += in.pick(key_gaps);
        s.keys.push_back(ScriptedKey{at, decode_key_code(in)});
    }
    s.version_report = in.bytes(4);
    for (std::uint8_t n = in.byte() % 4; n > 0; --n) {
        s.wake_answers.push_back(decode_wake_answer(in));
    }
    for (std::uint8_t n = in.byte(); n > 0 && !in.exhausted(); --n) {
        s.reply_twists.push_back(decode_reply_twist(in));
    }
    while (!in.exhausted()) {
        s.call_twists.push_back(decode_call_twist(in));
    }
    return s;
}

std::string describe(const Scenario& s)
{
    std::ostringstream out;
    out << "tick start " << s.tick_start << "; ";
    if (s.update_file) {
        out << "update file of " << s.update_file->size() << " bytes; ";
    } else {
        out << "no update file; ";
    }
    out << (s.device_present ? "device present" : "no device") << "; version report";
    for (const std::uint8_t b : s.version_report) {
        out << ' ' << static_cast<int>(b);
    }
    out << "; " << s.wake_answers.size() << " wake answers; " << s.reply_twists.size() << " reply twists, then "
        << (s.silent_after_twists ? "silence" : "the device's own replies") << "; " << s.call_twists.size()
        << " call twists; keys:";
    for (const ScriptedKey& key : s.keys) {
        out << ' ' << key.code << '@' << key.at_ms;
    }
    return out.str();
}

}  // namespace fuzz
