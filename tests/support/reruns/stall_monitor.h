// SPDX-License-Identifier: MIT
// Watches for moments when this machine stands still. A virtual machine's processors are
// sometimes held by its host for a tenth of a second or more; every process on them, the
// updater and the simulated device alike, stops for that time. A device that stops in the
// middle of a reply makes the updater's 300 ms reads come back short, as a real device that
// paused would.
//
// One thread per processor, each bound to its processor, sleeps 2 ms at a time and notes how
// much later than asked it woke. One more passes a byte through a pseudo-terminal of its own,
// each way in turn, and notes how long it took: the kernel can hold a pseudo-terminal's bytes
// (they are handed over by a worker thread) while every processor still wakes on time, and the
// simulated device's line is one. Every delay beyond a few milliseconds is kept as a stall:
// when it began and ended on CLOCK_MONOTONIC (the clock the simulator's wire log uses) and on
// which processor or on the line, so that a test can tell whether a stall overlapped what failed.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct Stall {
    std::int64_t from_ns;  // CLOCK_MONOTONIC
    std::int64_t to_ns;
    std::size_t processor;  // whose watcher was late: a processor, any_processor when unbound, or line

    std::int64_t ms() const { return (to_ns - from_ns) / 1'000'000; }
};

class StallMonitor {
public:
    static constexpr std::size_t any_processor = static_cast<std::size_t>(-1);
    static constexpr std::size_t line = static_cast<std::size_t>(-2);  // the pseudo-terminal probe
    // Late wake-ups up to this are ordinary scheduling, not kept as stalls.
    static constexpr std::int64_t noted_from_ns = 5'000'000;

    StallMonitor();
    ~StallMonitor();
    StallMonitor(const StallMonitor&) = delete;
    StallMonitor& operator=(const StallMonitor&) = delete;

    // The longest time, in milliseconds, that any processor stood still since the start.
    std::int64_t worst_ms() const { return worst_us_.load() / 1000; }
    // Every stall seen so far, in the order they ended.
    std::vector<Stall> stalls() const;

private:
    void watch(std::size_t processor);
    void watch_line(int master, int slave);
    void note(std::int64_t from_ns, std::int64_t to_ns, std::size_t where);

    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> worst_us_{0};
    mutable std::mutex lock_;
    std::vector<Stall> stalls_;
    std::vector<std::thread> watchers_;
};

// The monotonic clock in nanoseconds, as the stall monitor and the simulator read it.
std::int64_t monotonic_ns();

// Where a stall was seen, as the stall log and the evidence name it: the processor's number,
// "line" or "any".
std::string where_text(std::size_t processor);

// The stall log, for a monitor run as a program beside a test that is not in this process:
// one stall a line, "FROM_NS TO_NS WHERE". Reading skips what it cannot parse; a missing log
// holds no stall.
bool write_stall_log(const std::string& path, const std::vector<Stall>& stalls);
std::vector<Stall> read_stall_log(const std::string& path);
