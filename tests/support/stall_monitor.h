// SPDX-License-Identifier: MIT
// Watches for moments when this whole machine stands still. A virtual machine's processors
// are sometimes held by its host for a tenth of a second or more; every process on them,
// the updater and the simulated device alike, stops for that time. A device that stops in the
// middle of a reply makes the updater's 300 ms reads come back short, as a real device that
// paused would, so a run that fails while the machine stood still says nothing about the
// updater.
//
// One thread per processor, each bound to its processor, sleeps 2 ms at a time and notes how
// much later than asked it woke.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

class StallMonitor {
public:
    StallMonitor();
    ~StallMonitor();
    StallMonitor(const StallMonitor&) = delete;
    StallMonitor& operator=(const StallMonitor&) = delete;

    // The longest time, in milliseconds, that any processor stood still since the start.
    std::int64_t worst_ms() const { return worst_us_.load() / 1000; }

private:
    void watch(std::size_t processor);

    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> worst_us_{0};
    std::vector<std::thread> watchers_;
};
