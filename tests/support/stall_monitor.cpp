// SPDX-License-Identifier: MIT
#include "tests/support/stall_monitor.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>


namespace {

// The sleep each watcher asks for; lateness is measured against it.
constexpr std::int64_t nap_ns = 2'000'000;

}  // namespace

std::int64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds times 1e9 plus the nanoseconds gives one count that a 64-bit integer holds for
    // centuries.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

StallMonitor::StallMonitor()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // When the allowed processors cannot be read, one unbound watcher stands for them all, and its
    // stalls are marked any_processor.
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        watchers_.emplace_back([this] { watch(any_processor); });
        return;
    }
    // One watcher for each processor the process may run on; with processors 0 and 2 allowed, two
    // threads start.
    for (std::size_t processor = 0; processor < CPU_SETSIZE; ++processor) {
        if (CPU_ISSET(processor, &allowed)) {
            watchers_.emplace_back([this, processor] { watch(processor); });
        }
    }
}

StallMonitor::~StallMonitor()
{
    // Every watcher checks stop_ once per nap, so each join waits for about one nap at most.
    stop_ = true;
    for (std::thread& watcher : watchers_) {
        watcher.join();
    }
}

std::vector<Stall> StallMonitor::stalls() const
{
    const std::lock_guard<std::mutex> held(lock_);
    return stalls_;
}

void StallMonitor::watch(std::size_t processor)
{
    if (processor != any_processor) {
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(processor, &only);
        pthread_setaffinity_np(pthread_self(), sizeof only, &only);
    }
    const timespec nap{0, nap_ns};
    while (!stop_) {
        const std::int64_t asleep = monotonic_ns();
        nanosleep(&nap, nullptr);
        const std::int64_t woke = monotonic_ns();
        // Example: asleep at 0 and awake at 9 ms gives 9 − 0 − 2 = 7 ms late, above the 5 ms
        // threshold, so a stall from 2 ms to 9 ms is kept.
        const std::int64_t late_ns = woke - asleep - nap_ns;
        if (late_ns > noted_from_ns) {
            const std::lock_guard<std::mutex> held(lock_);
            stalls_.push_back(Stall{asleep + nap_ns, woke, processor});
        }
        const std::int64_t late_us = late_ns / 1000;
        std::int64_t worst = worst_us_.load();
        // Raises worst_us_ only to a larger value; a failed exchange reloads `worst`, and the loop
        // ends once another thread has stored something at least as large.
        while (late_us > worst && !worst_us_.compare_exchange_weak(worst, late_us)) {
        }
    }
}
