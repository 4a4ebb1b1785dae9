// SPDX-License-Identifier: MIT
#include "tools/sim/device_server.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "tools/sim/line_settings.h"

namespace {

// Bytes the simulated chip holds before it stops taking more off the line; the rest waits
// in the pseudo-terminal, as it would in the bridge.
constexpr std::size_t receive_fifo = 64;
// 8N1: a start bit, eight data bits and a stop bit per byte.
constexpr std::int64_t bits_per_byte = 10;
constexpr std::int64_t hang_up_retry_ns = 20'000'000;

std::int64_t now_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

DeviceServer::DeviceServer(int master, const BootloaderBehaviour& behaviour, std::uint32_t baud)
    : master_(master),
      byte_ns_(baud == 0 ? 0 : bits_per_byte * 1'000'000'000 / static_cast<std::int64_t>(baud)),
      model_(behaviour, [this](const std::uint8_t* bytes, std::size_t count, std::uint32_t delay_ms) {
          schedule_reply(bytes, count, delay_ms);
      })
{
}

void DeviceServer::schedule_reply(const std::uint8_t* bytes, std::size_t count, std::uint32_t delay_ms)
{
    const std::int64_t ready = now_of_model_ns_ + static_cast<std::int64_t>(delay_ms) * 1'000'000;
    for (std::size_t i = 0; i < count; ++i) {
        outgoing_free_ns_ = std::max(ready, outgoing_free_ns_) + byte_ns_;
        outgoing_.push_back(TimedByte{bytes[i], outgoing_free_ns_});
    }
}

void DeviceServer::take_from_line(std::int64_t now)
{
    std::uint8_t buffer[receive_fifo];
    const std::size_t room = receive_fifo - std::min(receive_fifo, incoming_.size());
    if (room == 0) {
        return;
    }
    const ssize_t got = read(master_, buffer, room);
    if (got <= 0) {
        // EIO: nobody holds the device open; EAGAIN: nothing there after all.
        line_hung_up_ = got < 0 && errno == EIO;
        return;
    }
    line_hung_up_ = false;
    // Bytes that waited in the pseudo-terminal went onto the wire as soon as it was free (and
    // no earlier than they were seen waiting); fresh ones no earlier than now. Paced from those
    // moments, a late wake-up of the simulator delays no byte and never stretches a block.
    for (ssize_t i = 0; i < got; ++i) {
        const bool waited = static_cast<std::size_t>(i) < waiting_;
        incoming_free_ns_ = std::max(waited ? waiting_since_ns_ : now, incoming_free_ns_) + byte_ns_;
        incoming_.push_back(TimedByte{buffer[i], incoming_free_ns_});
    }
    // Those still waiting from an earlier read keep their earlier moment. The updater writes
    // nothing more before the device answers, so bytes written since belong to the same burst.
    const bool older_still_waiting = waiting_ > static_cast<std::size_t>(got);
    int left = 0;
    waiting_ = ioctl(master_, FIONREAD, &left) == 0 && left > 0 ? static_cast<std::size_t>(left) : 0;
    if (!older_still_waiting) {
        waiting_since_ns_ = now;
    }
    bytes_received_ += static_cast<std::uint64_t>(got);
    wire_events_.push_back(WireEvent{WireEvent::received, now, static_cast<std::uint32_t>(got)});
}

void DeviceServer::deliver_due(std::int64_t now, bool all)
{
    while (!incoming_.empty() && (all || incoming_.front().at_ns <= now)) {
        const TimedByte next = incoming_.front();
        incoming_.pop_front();
        now_of_model_ns_ = next.at_ns;
        model_.receive(&next.byte, 1);
        note_phases();
    }
}

void DeviceServer::send_due(std::int64_t now)
{
    std::uint8_t buffer[4096];
    std::size_t count = 0;
    while (count < outgoing_.size() && count < sizeof buffer && outgoing_[count].at_ns <= now) {
        buffer[count] = outgoing_[count].byte;
        ++count;
    }
    output_blocked_ = false;
    if (count == 0) {
        return;
    }
    const ssize_t done = write(master_, buffer, count);
    if (done > 0) {
        outgoing_.erase(outgoing_.begin(), outgoing_.begin() + done);
        bytes_sent_ += static_cast<std::uint64_t>(done);
        wire_events_.push_back(WireEvent{WireEvent::sent, now, static_cast<std::uint32_t>(done)});
    } else if (done < 0 && errno != EINTR) {
        output_blocked_ = true;
    }
}

// Records the line settings when the updater first reaches each phase of the protocol.
void DeviceServer::note_phases()
{
    const BootloaderRecord& now = model_.record();
    const auto note = [this](const char* phase) {
        termios settings{};
        const bool read = tcgetattr(master_, &settings) == 0;
        line_seen_.push_back(LineSeen{phase, read ? describe_line_settings(settings) : "unreadable"});
    };
    if (seen_so_far_.wake_frames == 0 && now.wake_frames > 0) {
        note("wake");
    }
    if (seen_so_far_.version_queries == 0 && now.version_queries > 0) {
        note("version query");
    }
    if (seen_so_far_.erase_commands == 0 && now.erase_commands > 0) {
        note("erase");
    }
    if (seen_so_far_.exchanges == 0 && now.exchanges > 0) {
        note("transfer");
    }
    if (now.exchanges > seen_so_far_.exchanges) {
        exchange_ends_ns_.push_back(now_of_model_ns_);
        wire_events_.push_back(WireEvent{WireEvent::exchange, now_of_model_ns_, 0});
    }
    seen_so_far_.wake_frames = now.wake_frames;
    seen_so_far_.version_queries = now.version_queries;
    seen_so_far_.erase_commands = now.erase_commands;
    seen_so_far_.exchanges = now.exchanges;
}

void DeviceServer::serve(const volatile sig_atomic_t& stop, const sigset_t& wait_mask)
{
    while (stop == 0) {
        const std::int64_t now = now_ns();
        deliver_due(now, false);
        send_due(now);

        std::int64_t next = -1;
        const auto consider = [&next](std::int64_t at) { next = next < 0 ? at : std::min(next, at); };
        if (!incoming_.empty()) {
            consider(incoming_.front().at_ns);
        }
        if (!outgoing_.empty() && !output_blocked_) {
            consider(outgoing_.front().at_ns);
        }
        if (line_hung_up_) {
            consider(now + hang_up_retry_ns);
        }

        pollfd watch{master_, 0, 0};
        if (incoming_.size() < receive_fifo && !line_hung_up_) {
            watch.events |= POLLIN;
        }
        if (output_blocked_) {
            watch.events |= POLLOUT;
        }
        timespec wait{};
        const std::int64_t left = next < 0 ? 0 : std::max<std::int64_t>(0, next - now);
        wait.tv_sec = static_cast<time_t>(left / 1'000'000'000);
        wait.tv_nsec = static_cast<long>(left % 1'000'000'000);
        const int ready = ppoll(&watch, watch.events == 0 ? 0 : 1, next < 0 ? nullptr : &wait, &wait_mask);
        if (ready > 0 && (watch.revents & POLLIN) != 0) {
            take_from_line(now_ns());
        } else if (ready > 0 && (watch.revents & (POLLHUP | POLLERR)) != 0) {
            line_hung_up_ = true;
        }
    }
    // Whatever the updater sent before the stop still counts, without pacing.
    for (;;) {
        deliver_due(0, true);
        take_from_line(now_ns());
        if (incoming_.empty()) {
            break;
        }
    }
}
