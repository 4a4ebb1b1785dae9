// SPDX-License-Identifier: MIT
#include "tests/support/reruns/stall_monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// Each watcher sleeps 2 ms at a time, so a stall shows up as a wake-up that comes later than 2 ms
// after the sleep began.
constexpr std::int64_t nap_ns = 2'000'000;

}  // namespace

std::int64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds and nanoseconds combine into one count of nanoseconds on CLOCK_MONOTONIC.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Starts one watcher per processor allowed by the process's affinity, plus one watcher over a
// pseudo-terminal pair for the line. When the affinity cannot be read, a single unpinned watcher
// is started instead and the line is not watched.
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
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The name is asked for only after the terminal was opened, granted and unlocked; any earlier
    // step that fails leaves name null.
    const char* name = master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    const int slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    termios raw{};
    if (slave >= 0 && tcgetattr(slave, &raw) == 0) {
        // Raw mode stops the line discipline from holding a byte until a newline or echoing it
        // back, so each single byte passes straight through.
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        // The line watcher owns both descriptors from here on and closes them when it ends.
        watchers_.emplace_back([this, master, slave] { watch_line(master, slave); });
    } else {
        // Without a pseudo-terminal, the processors alone are watched.
        if (slave >= 0) {
            close(slave);
        }
        if (master >= 0) {
            close(master);
        }
    }
}

// Watchers check stop_ between naps, and the line watcher polls in 100 ms steps, so each join ends
// soon after stop_ is set.
StallMonitor::~StallMonitor()
{
    stop_ = true;
    for (std::thread& watcher : watchers_) {
        watcher.join();
    }
}

std::vector<Stall> StallMonitor::stalls() const
{
    // Returns a copy taken under the lock, while the watchers may still be adding.
    const std::lock_guard<std::mutex> held(lock_);
    return stalls_;
}

void StallMonitor::note(std::int64_t from_ns, std::int64_t to_ns, std::size_t where)
{
    {
        const std::lock_guard<std::mutex> held(lock_);
        stalls_.push_back(Stall{from_ns, to_ns, where});
    }
    // For example, a stall of 300 ms gives 300,000 µs.
    const std::int64_t late_us = (to_ns - from_ns) / 1000;
    std::int64_t worst = worst_us_.load();
    // The loop raises worst_us_ only upward. A failed exchange reloads worst, and the loop ends
    // once late_us is stored or a larger value is already there.
    while (late_us > worst && !worst_us_.compare_exchange_weak(worst, late_us)) {
    }
}

void StallMonitor::watch_line(int master, int slave)
{
    const timespec nap{0, nap_ns};
    char byte = 'x';
    // The byte alternates direction on each round, so both directions of the terminal are timed.
    for (bool toward_slave = true; !stop_; toward_slave = !toward_slave) {
        const int from = toward_slave ? master : slave;
        const int to = toward_slave ? slave : master;
        const std::int64_t sent = monotonic_ns();
        // When the byte cannot be written, the line is no longer watched.
        if (write(from, &byte, 1) != 1) {
            break;
        }
        // Bounded, so that the monitor ends soon after it is asked to even if the byte never comes.
        pollfd arrival{to, POLLIN, 0};
        // The wait is repeated in 100 ms steps until the byte arrives or stop_ is set.
        while (!stop_ && poll(&arrival, 1, 100) == 0) {
        }
        const std::int64_t came = monotonic_ns();
        // When the loop stopped without the byte arriving, revents has no POLLIN, and watching
        // ends.
        if ((arrival.revents & POLLIN) == 0 || read(to, &byte, 1) != 1) {
            break;
        }
        if (came - sent > noted_from_ns) {
            // The stall spans from the moment of sending to the moment of arrival.
            note(sent, came, line);
        }
        nanosleep(&nap, nullptr);
    }
    close(slave);
    close(master);
}

// Pinning keeps the watcher on one processor, so a late wake-up reflects that processor's
// availability.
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
        // For example, asleep at 0 and woke at 52 ms is 50 ms late. If that exceeds noted_from_ns,
        // it is noted from 2 ms to 52 ms.
        if (woke - asleep - nap_ns > noted_from_ns) {
            // The stall begins where the nap should have ended.
            note(asleep + nap_ns, woke, processor);
        }
    }
}

// The inverse of read_stall_log's parsing: "line", "any", or the processor number.
std::string where_text(std::size_t processor)
{
    if (processor == StallMonitor::line) {
        return "line";
    }
    if (processor == StallMonitor::any_processor) {
        return "any";
    }
    return std::to_string(processor);
}

bool write_stall_log(const std::string& path, const std::vector<Stall>& stalls)
{
    std::ofstream out(path);
    for (const Stall& stall : stalls) {
        // One row per stall: from, to and where, separated by spaces.
        out << stall.from_ns << " " << stall.to_ns << " " << where_text(stall.processor) << "\n";
    }
    return static_cast<bool>(out.flush());
}

std::vector<Stall> read_stall_log(const std::string& path)
{
    std::vector<Stall> stalls;
    std::ifstream in(path);
    for (std::string row; std::getline(in, row);) {
        std::istringstream fields(row);
        Stall stall{};
        std::string where;
        // A row without three fields is skipped.
        if (!(fields >> stall.from_ns >> stall.to_ns >> where)) {
            continue;
        }
        if (where == "line") {
            stall.processor = StallMonitor::line;
        } else if (where == "any") {
            stall.processor = StallMonitor::any_processor;
        } else if (!where.empty() && where.size() < 10 && where.find_first_not_of("0123456789") == std::string::npos) {
            stall.processor = std::stoul(where);
        } else {
            continue;
        }
        stalls.push_back(stall);
    }
    return stalls;
}
