// SPDX-License-Identifier: MIT
#pragma once

// The device's side of the updater's protocol, as a bootloader behaves: it answers wake
// frames, the version query and the erase command, echoes blocks and judges them. Its
// behaviour is set by BootloaderBehaviour, so that tests and the simulator can play a
// working device as well as a broken, slow or silent one. It knows nothing of time or
// transport: replies go out through a callback with their delay after the byte that caused them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

struct TimedReply {
    std::vector<std::uint8_t> bytes;
    std::uint32_t delay_ms;  // after the previous reply of the same answer (or the request)
};

struct BootloaderBehaviour {
    // Answer to the i-th wake frame (0-based); an empty answer or none listed: silence.
    std::vector<std::vector<std::uint8_t>> wake_answers{{0x5A, 0x5A, 0x64, 0x00, 0x71, 0x43}};
    std::uint32_t wake_answer_delay_ms = 1;

    // Answer to the version query: bootloader major, minor, installed major, minor.
    std::vector<std::uint8_t> version_report{1, 4, 2, 0};
    std::uint32_t version_delay_ms = 1;

    // Replies to the erase command, in order.
    std::vector<TimedReply> erase_replies{{{0x0F}, 2}, {{0xF0}, 300}};

    // Status for block exchange i (0-based, counting resent blocks too); 0x80 when not listed.
    std::map<std::uint32_t, std::uint8_t> block_status;
    // Echo of block exchange i with the byte at this position changed.
    std::map<std::uint32_t, std::uint32_t> echo_changed_at;
    // From this block exchange on, the device says nothing more (-1: never).
    std::int64_t silent_from_exchange = -1;
    // Time between the last byte of a block and its echo, and between verdict and status.
    std::uint32_t echo_delay_ms = 0;
    std::uint32_t status_delay_ms = 0;
};

struct BootloaderRecord {
    std::uint32_t wake_frames = 0;
    std::uint32_t version_queries = 0;
    std::uint32_t erase_commands = 0;
    std::uint32_t exchanges = 0;  // blocks received whole
    std::uint32_t blocks_accepted = 0;
    std::uint32_t blocks_refused = 0;
    std::vector<std::uint8_t> verdicts;
    std::vector<std::uint8_t> image;  // the accepted blocks, in order
    std::uint32_t stray_bytes = 0;    // bytes that fitted no request
};

class BootloaderModel {
public:
    using Send = std::function<void(const std::uint8_t* bytes, std::size_t count, std::uint32_t delay_ms)>;

    BootloaderModel(BootloaderBehaviour behaviour, Send send);

    // Bytes from the updater, in the order they came off the line.
    void receive(const std::uint8_t* bytes, std::size_t count);

    const BootloaderRecord& record() const { return record_; }
    const BootloaderBehaviour& behaviour() const { return behaviour_; }

private:
    enum class Phase { waking, erasing, blocks, verdict, done };

    void receive_byte(std::uint8_t byte);
    bool window_ends_with(const std::uint8_t* frame, std::size_t length) const;
    void send(const std::uint8_t* bytes, std::size_t count, std::uint32_t delay_ms);
    void send(const std::vector<std::uint8_t>& bytes, std::uint32_t delay_ms);

    BootloaderBehaviour behaviour_;
    Send send_;
    BootloaderRecord record_;
    Phase phase_ = Phase::waking;
    std::vector<std::uint8_t> window_;  // the last bytes seen while waiting for a command
    std::vector<std::uint8_t> block_;
};
