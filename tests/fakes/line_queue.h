// SPDX-License-Identifier: MIT
#pragma once

// The bytes on their way from the device to the updater's side of the bridge, in order of
// arrival; bytes that arrive at the same time keep the order they were sent in. They are kept
// as parcels (bytes sent together, arriving together), so that a block of 512 bytes costs
// one entry and one copy, not 512; the storage is kept from run to run.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace fake {

class LineQueue {
public:
    // Empties the queue, keeping its storage.
    void clear();

    // `count` bytes that arrive at `at_ms`: after every byte that arrives at or before then.
    void deliver(const std::uint8_t* bytes, std::size_t count, std::uint64_t at_ms);

    // When the nth byte in the queue (1-based) arrives; nullopt when fewer are on their way.
    std::optional<std::uint64_t> arrival_of(std::size_t nth) const;

    // Moves up to `most` bytes that have arrived by `until_ms` into `into`, from the front;
    // returns how many.
    std::uint32_t take(std::uint8_t* into, std::uint32_t most, std::uint64_t until_ms);

    // Drops every byte that has arrived by `now_ms`.
    void drop_arrived(std::uint64_t now_ms);

private:
    struct Parcel {
        std::uint64_t at_ms;
        std::size_t from;  // its bytes not yet taken: bytes_[from, from + count)
        std::size_t count;
    };

    void pop_front();

    std::vector<Parcel> parcels_;  // from first_ on, in order of arrival
    std::size_t first_ = 0;
    std::vector<std::uint8_t> bytes_;  // every parcel's bytes, in the order they were sent
};

}  // namespace fake
