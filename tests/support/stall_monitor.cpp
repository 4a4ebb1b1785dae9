// SPDX-License-Identifier: MIT
#include "tests/support/stall_monitor.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>

namespace {

constexpr auto nap = std::chrono::milliseconds(2);
constexpr std::size_t any_processor = static_cast<std::size_t>(-1);

}  // namespace

StallMonitor::StallMonitor()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        watchers_.emplace_back([this] { watch(any_processor); });
        return;
    }
    for (std::size_t processor = 0; processor < CPU_SETSIZE; ++processor) {
        if (CPU_ISSET(processor, &allowed)) {
            watchers_.emplace_back([this, processor] { watch(processor); });
        }
    }
}

StallMonitor::~StallMonitor()
{
    stop_ = true;
    for (std::thread& watcher : watchers_) {
        watcher.join();
    }
}

void StallMonitor::watch(std::size_t processor)
{
    if (processor != any_processor) {
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(processor, &only);
        pthread_setaffinity_np(pthread_self(), sizeof only, &only);
    }
    while (!stop_) {
        const auto asleep = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(nap);
        const auto late = std::chrono::steady_clock::now() - asleep - nap;
        const std::int64_t late_us = std::chrono::duration_cast<std::chrono::microseconds>(late).count();
        std::int64_t worst = worst_us_.load();
        while (late_us > worst && !worst_us_.compare_exchange_weak(worst, late_us)) {
        }
    }
}
