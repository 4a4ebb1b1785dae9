// SPDX-License-Identifier: MIT
#pragma once

// Reads a fuzzer's input front to back as the small numbers and byte runs that a scenario
// is made of. Past the end every read gives zeros, so any input decodes to a scenario.

#include <cstddef>
#include <cstdint>
#include <vector>

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool exhausted() const { return at_ >= size_; }

    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

    std::uint32_t u16()
    {
        const std::uint32_t high = byte();
        return high << 8 | byte();
    }

    std::uint32_t u32()
    {
        const std::uint32_t high = u16();
        return high << 16 | u16();
    }

    // One of the values of a table, chosen by the next byte.
    template <typename T, std::size_t N>
    T pick(const T (&table)[N])
    {
        return table[byte() % N];
    }

    std::vector<std::uint8_t> bytes(std::size_t count)
    {
        std::vector<std::uint8_t> out;
        out.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            out.push_back(byte());
        }
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};
