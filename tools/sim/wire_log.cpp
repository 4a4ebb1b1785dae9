// SPDX-License-Identifier: MIT
#include "tools/sim/wire_log.h"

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
    const bool written = std::ferror(file) == 0;
    return std::fclose(file) == 0 && written;
}
