// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "image/crc16.h"

namespace {

// Takes two hex digits at a time. A lone last digit is dropped by the i + 1 bound, and a non-hex
// pair makes std::stoul throw.
std::vector<std::uint8_t> from_hex(const std::string& hex)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The string's characters as bytes, without any terminator.
std::vector<std::uint8_t> text(const std::string& s)
{
    return {s.begin(), s.end()};
}

// Narrows the length to 32 bits, the width that image_crc16 takes.
std::uint16_t crc_of(const std::vector<std::uint8_t>& data, std::uint16_t seed)
{
    return image_crc16(data.data(), static_cast<std::uint32_t>(data.size()), seed);
}

// Bit by bit, straight from the polynomial: an implementation independent of the table.
std::uint16_t bitwise_crc(const std::vector<std::uint8_t>& data, std::uint16_t seed)
{
    // The CRC is kept in 32 bits while shifting. Each byte is XORed into bits 8 to 15, then each
    // of the eight shifts XORs in 0x1021 when bit 15 was set.
    std::uint32_t crc = seed;
    for (std::uint8_t byte : data) {
        crc ^= static_cast<std::uint32_t>(byte) << 8;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000u) ? ((crc << 1) ^ 0x1021u) : (crc << 1);
        }
        // Bits pushed above bit 15 never feed back, since only bit 15 is tested, so masking once
        // per byte is enough.
        crc &= 0xFFFFu;
    }
    return static_cast<std::uint16_t>(crc);
}

// Input bytes, the seed to start from, and the CRC expected for them.
struct KnownCrc {
    std::vector<std::uint8_t> data;
    std::uint16_t seed;
    std::uint16_t crc;
};

TEST(ImageCrc16, GivesThePublishedAndOutsideCheckValues)
{
    // The published check values, the two worked-example files, and values of an outside
    // implementation of this CRC (binascii.crc_hqx) over random data and seeds.
    const KnownCrc cases[] = {
        {text("123456789"), 0x56A8, 0xFF5F},
        {text("123456789"), 0x0000, 0x31C3},
        {text("abc"), 0x56A8, 0xE56F},
        {from_hex("3132333435363738390207"), 0x56A8, 0xBE60},
        {from_hex("0100"), 0x56A8, 0xA3CA},
        {from_hex("5a5a6300"), 0x0000, 0xDAE6},  // the wake frame's check bytes
        {from_hex("5a5a6400"), 0x0000, 0x4371},  // the wake answer's
        {{}, 0x56A8, 0x56A8},                    // nothing: the seed comes back
        {{}, 0x1234, 0x1234},
        {from_hex("a5"), 0x4D3C, 0x4026},
        {from_hex("ca18"), 0x2516, 0xE142},
        {from_hex("30bb1d6d132cded6237b2ed91e3f721fcb"), 0x1963, 0x234E},
        {from_hex("71174494d6493c9d5c3460be31201e69fedaa0eee8b9997f5c7c2999fdafe593253cd654af4dfad71427a0aeb3fee9232f8a"
                  "f2211f9ee491c5b10becb5563bfc"),
         0x1E2F, 0x9E6B},
        {from_hex(
             "6f93427ecbc8fe2955e5cd8e46dc8ed4b7c2764d2a5a4d767706f85d8690024ad6bda3401be9c8cbccc935f6cd1f61226ae15338a"
             "e1a34004d33ba0d246ac04c81b1baf23e3bf9eef5f79f2b4934af87f5520b69b94b0d982e85bb55b672a872637acd7466fcb60e0e"
             "8ff18463b0e4b2ba29703474f064ac68f700f5b02b3dc666f45bdeaa2ccaedcd2b5157410e4dee4af2b34f430a073447de636c0e8"
             "06c957ba684d6431fb5ead7424d09e15d024c5848f23d1fa6f7361d7f618d1532e70e20e2a6668de7f47e8467e546d53ec8e2a125"
             "7bdb256c9b3e4fbb498146ef7030cbf9537252dcceadd764b6a32fbb09adeae109c4a997203975352b878b145c"),
         0x8A77, 0xD099},
    };
    // EXPECT rather than ASSERT, so every mismatching case is reported, each with its length and
    // seed.
    for (const KnownCrc& c : cases) {
        EXPECT_EQ(crc_of(c.data, c.seed), c.crc) << "over " << c.data.size() << " bytes, seed " << c.seed;
    }
}

TEST(ImageCrc16, MatchesBitwiseReferenceOverRandomDataAndSeeds)
{
    // The fixed seed 12345 gives the same 500 inputs on every run, so a failing round can be
    // repeated. Lengths run from 0 to 1999 bytes, the empty input included.
    std::mt19937 random(12345);
    for (int round = 0; round < 500; ++round) {
        std::vector<std::uint8_t> data(random() % 2000);
        for (std::uint8_t& b : data) {
            b = static_cast<std::uint8_t>(random());
        }
        const auto seed = static_cast<std::uint16_t>(random());
        // ASSERT stops at the first mismatch and names its round. Later rounds would add nothing
        // once the table-driven CRC and the bitwise one have differed.
        ASSERT_EQ(crc_of(data, seed), bitwise_crc(data, seed)) << "round " << round;
    }
}

}  // namespace
