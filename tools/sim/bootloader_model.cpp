// SPDX-License-Identifier: MIT
#include "tools/sim/bootloader_model.h"

#include <algorithm>
#include <utility>

namespace {

constexpr std::uint8_t wake_frame[] = {0x5A, 0x5A, 0x63, 0x00, 0xE6, 0xDA};
constexpr std::uint8_t version_query[] = {0xA7, 0x0C, 0x94, 0x3E};
constexpr std::uint8_t erase_command[] = {0x3D, 0xE2, 0x76, 0x41, 0xC5, 0x08, 0xB9, 0x1F};
constexpr std::size_t block_size = 512;
// The status given to any block exchange that has no entry in block_status. Only this value adds
// the block to the image.
constexpr std::uint8_t accepted = 0x80;

}  // namespace

BootloaderModel::BootloaderModel(BootloaderBehaviour behaviour, Send send)
    : behaviour_(std::move(behaviour)), send_(std::move(send))
{
}

// Splits the input between a fast path and receive_byte, which handles everything except the
// middle of a block.
void BootloaderModel::receive(const std::uint8_t* bytes, std::size_t count)
{
    std::size_t i = 0;
    while (i < count) {
        // The first 511 bytes of a block are copied in one piece. The 512th always goes through
        // receive_byte, which sends the echo. For example, with block_ empty and 1000 bytes
        // arriving, 511 are copied and the next completes the block, making the byte after it the
        // verdict.
        if (phase_ == Phase::blocks && block_.size() + 1 < block_size) {
            // The bytes before a block's last only join it: taken in one piece.
            const std::size_t part = std::min(block_size - 1 - block_.size(), count - i);
            block_.insert(block_.end(), bytes + i, bytes + i + part);
            i += part;
            continue;
        }
        receive_byte(bytes[i++]);
    }
}

// Compares the frame with the last length bytes of the window, so a command is found wherever it
// ends in the byte stream.
bool BootloaderModel::window_ends_with(const std::uint8_t* frame, std::size_t length) const
{
    return window_.size() >= length &&
           std::equal(frame, frame + length, window_.end() - static_cast<std::ptrdiff_t>(length));
}

// A count of zero sends nothing, so an empty answer in the behaviour means silence.
void BootloaderModel::send(const std::uint8_t* bytes, std::size_t count, std::uint32_t delay_ms)
{
    if (count > 0) {
        send_(bytes, count, delay_ms);
    }
}

void BootloaderModel::send(const std::vector<std::uint8_t>& bytes, std::uint32_t delay_ms)
{
    send(bytes.data(), bytes.size(), delay_ms);
}

void BootloaderModel::receive_byte(std::uint8_t byte)
{
    // Worked out before the switch from the exchanges completed so far, so silence starts with the
    // block whose index equals silent_from_exchange.
    const bool silent = behaviour_.silent_from_exchange >= 0 &&
                        record_.exchanges >= static_cast<std::uint64_t>(behaviour_.silent_from_exchange);
    switch (phase_) {
    case Phase::waking:
    case Phase::erasing:
        window_.push_back(byte);
        // Keeps only the last 8 bytes, enough for the longest frame here, the 8-byte erase
        // command.
        if (window_.size() > 8) {
            window_.erase(window_.begin());
        }
        if (phase_ == Phase::waking && window_ends_with(wake_frame, sizeof wake_frame)) {
            const std::uint32_t frame = record_.wake_frames++;
            if (frame < behaviour_.wake_answers.size()) {
                send(behaviour_.wake_answers[frame], behaviour_.wake_answer_delay_ms);
            }
            window_.clear();
        } else if (phase_ == Phase::waking && window_ends_with(version_query, sizeof version_query)) {
            ++record_.version_queries;
            send(behaviour_.version_report, behaviour_.version_delay_ms);
            window_.clear();
            phase_ = Phase::erasing;
        } else if (window_ends_with(erase_command, sizeof erase_command)) {
            ++record_.erase_commands;
            std::uint32_t after = 0;
            // Each delay is added to the ones before it: the default replies go out 2 ms and 302
            // ms after the command.
            for (const TimedReply& reply : behaviour_.erase_replies) {
                after += reply.delay_ms;
                send(reply.bytes, after);
            }
            window_.clear();
            phase_ = Phase::blocks;
        } else if (window_.size() == 8) {
            ++record_.stray_bytes;
        }
        return;
    case Phase::blocks:
        block_.push_back(byte);
        if (block_.size() < block_size) {
            return;
        }
        // A silent block still counts as an exchange but gets no echo. After it the model is done,
        // and every later byte is stray.
        if (silent) {
            ++record_.exchanges;
            block_.clear();
            phase_ = Phase::done;
            return;
        }
        {
            const auto changed = behaviour_.echo_changed_at.find(record_.exchanges);
            // Changes the echo only when the listed position lies inside the block.
            if (changed != behaviour_.echo_changed_at.end() && changed->second < block_.size()) {
                std::uint8_t echo[block_size];
                std::copy(block_.begin(), block_.end(), echo);
                // XOR with 0x5A always changes the byte, so the echo differs from the block at
                // exactly one position.
                echo[changed->second] ^= 0x5A;
                send(echo, block_size, behaviour_.echo_delay_ms);
            } else {
                send(block_, behaviour_.echo_delay_ms);
            }
        }
        phase_ = Phase::verdict;
        return;
    case Phase::verdict: {
        record_.verdicts.push_back(byte);
        // Looked up before exchanges is incremented, so block_status is indexed by the exchange
        // being judged.
        const auto listed = behaviour_.block_status.find(record_.exchanges);
        const std::uint8_t status = listed == behaviour_.block_status.end() ? accepted : listed->second;
        ++record_.exchanges;
        if (status == accepted) {
            ++record_.blocks_accepted;
            // Refused blocks never reach the image, so a block that is refused and then resent
            // appears in it only once.
            record_.image.insert(record_.image.end(), block_.begin(), block_.end());
        } else {
            ++record_.blocks_refused;
        }
        block_.clear();
        send(&status, 1, behaviour_.status_delay_ms);
        phase_ = Phase::blocks;
        return;
    }
    case Phase::done:
        ++record_.stray_bytes;
        return;
    }
}
