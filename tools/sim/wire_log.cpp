// SPDX-License-Identifier: MIT
#include "tools/sim/wire_log.h"

#include <fstream>
#include <sstream>

// Writes one line per event with space-separated fields: the kind, the time in nanoseconds and,
// for received and sent events, the count, as in "sent 1200 3". read_wire_log reads this same
// layout.
void print_wire_log(std::FILE* out, const std::vector<WireEvent>& events)
{
    for (const WireEvent& event : events) {
        const long long at = static_cast<long long>(event.at_ns);
        switch (event.kind) {
        case WireEvent::received:
            std::fprintf(out, "received %lld %u\n", at, event.count);
            break;
        case WireEvent::sent:
            std::fprintf(out, "sent %lld %u\n", at, event.count);
            break;
        case WireEvent::exchange:
            std::fprintf(out, "exchange %lld\n", at);
            break;
        }
    }
}

bool write_wire_log(const std::string& path, const std::vector<WireEvent>& events)
{
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    print_wire_log(file, events);
    // ferror catches a write that failed anywhere in the loop, and fclose can still fail while
    // flushing, so both results must be good.
    const bool written = std::ferror(file) == 0;
    return std::fclose(file) == 0 && written;
}

// Lines that do not parse are skipped without any report: too few fields, an unknown kind, or a
// received or sent line with no count. A file that cannot be opened gives an empty vector, just
// like an empty log.
std::vector<WireEvent> read_wire_log(const std::string& path)
{
    std::vector<WireEvent> wire;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string kind;
        // Starts out as an exchange event, so an "exchange" line needs only its time.
        WireEvent activity{WireEvent::exchange, 0, 0};
        if (!(fields >> kind >> activity.at_ns)) {
            continue;
        }
        if (kind == "exchange") {
            wire.push_back(activity);
            continue;
        }
        if ((kind != "received" && kind != "sent") || !(fields >> activity.count)) {
            continue;
        }
        activity.kind = kind == "received" ? WireEvent::received : WireEvent::sent;
        wire.push_back(activity);
    }
    return wire;
}

// Keeps only the exchange times, in log order, which is the input median_exchange_ms takes.
std::vector<std::int64_t> exchange_ends(const std::vector<WireEvent>& wire)
{
    std::vector<std::int64_t> ends;
    for (const WireEvent& activity : wire) {
        if (activity.kind == WireEvent::exchange) {
            ends.push_back(activity.at_ns);
        }
    }
    return ends;
}
