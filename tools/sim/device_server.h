// SPDX-License-Identifier: MIT
#pragma once

// Serves the bootloader model on the master side of a pseudo-terminal, at the pace of a
// real serial line: bytes from the updater are taken off the line no faster than the wire
// carries them, and replies go out no faster either, each after its reply delay.

#include <signal.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tools/sim/bootloader_model.h"
#include "tools/sim/wire_log.h"

struct LineSeen {
    std::string phase;     // "wake", "version query", "erase", "transfer"
    std::string settings;  // as describe_line_settings puts them
};

class DeviceServer {
public:
    DeviceServer(int master, const BootloaderBehaviour& behaviour, std::uint32_t baud);

    // Serves until stop becomes non-zero. Signals are blocked except while waiting, where
    // wait_mask is in force, so that a stop signal ends the wait at once.
    void serve(const volatile sig_atomic_t& stop, const sigset_t& wait_mask);

    const BootloaderRecord& record() const { return model_.record(); }
    const std::vector<LineSeen>& line_seen() const { return line_seen_; }
    std::uint64_t bytes_received() const { return bytes_received_; }
    std::uint64_t bytes_sent() const { return bytes_sent_; }
    // When each block exchange ended: its verdict byte crossed the wire (monotonic clock).
    const std::vector<std::int64_t>& exchange_ends_ns() const { return exchange_ends_ns_; }
    const std::vector<WireEvent>& wire_events() const { return wire_events_; }

private:
    struct TimedByte {
        std::uint8_t byte;
        std::int64_t at_ns;  // when the byte has crossed the wire
    };

    void schedule_reply(const std::uint8_t* bytes, std::size_t count, std::uint32_t delay_ms);
    void take_from_line(std::int64_t now);
    void deliver_due(std::int64_t now, bool all);
    void send_due(std::int64_t now);
    void note_phases();

    int master_;
    std::int64_t byte_ns_;
    BootloaderModel model_;
    std::deque<TimedByte> incoming_;     // taken off the pty, not yet handed to the model
    std::deque<TimedByte> outgoing_;     // replies, not yet written to the pty
    std::int64_t incoming_free_ns_ = 0;  // when the wire from the updater is next free
    std::int64_t outgoing_free_ns_ = 0;
    std::int64_t now_of_model_ns_ = 0;  // arrival of the byte the model is working on
    // Bytes the pseudo-terminal held beyond what the last read took, and when that was: they
    // were written by then, so they follow the bytes before them on the wire without a gap,
    // however late the simulator comes back for them.
    std::size_t waiting_ = 0;
    std::int64_t waiting_since_ns_ = 0;
    bool output_blocked_ = false;  // the updater's side holds as much as it can take
    bool line_hung_up_ = false;
    std::uint64_t bytes_received_ = 0;
    std::uint64_t bytes_sent_ = 0;
    std::vector<LineSeen> line_seen_;
    std::vector<std::int64_t> exchange_ends_ns_;
    std::vector<WireEvent> wire_events_;
    BootloaderRecord seen_so_far_;
};
