// SPDX-License-Identifier: MIT
#include "tools/sim/summary.h"

#include <algorithm>

// Sorts the spans between consecutive exchange ends and takes the middle one, or the mean of the
// middle two when there is an even number of spans. Ends at 0, 89 and 184 ms give spans of 89 and
// 95, and a median of 92 ms. Fewer than two ends give no span, hence -1.0.
double median_exchange_ms(const std::vector<std::int64_t>& exchange_ends_ns)
{
    if (exchange_ends_ns.size() < 2) {
        return -1.0;
    }
    std::vector<std::int64_t> spans;
    for (std::size_t i = 1; i < exchange_ends_ns.size(); ++i) {
        spans.push_back(exchange_ends_ns[i] - exchange_ends_ns[i - 1]);
    }
    std::sort(spans.begin(), spans.end());
    const std::size_t middle = spans.size() / 2;
    const double median_ns = spans.size() % 2 == 1
                                 ? static_cast<double>(spans[middle])
                                 : (static_cast<double>(spans[middle - 1]) + static_cast<double>(spans[middle])) / 2.0;
    return median_ns / 1e6;
}

void print_summary(std::FILE* out, const DeviceServer& server, const std::string& image_path)
{
    const BootloaderRecord& r = server.record();
    // Counts one verdict value. 0x01 and 0xFF each get their own row, and every other value goes
    // into other_verdicts.
    const auto verdicts_of = [&r](std::uint8_t value) {
        return static_cast<long>(std::count(r.verdicts.begin(), r.verdicts.end(), value));
    };
    const long other_verdicts = static_cast<long>(r.verdicts.size()) - verdicts_of(0x01) - verdicts_of(0xFF);

    std::fprintf(out, "veltrik-sim summary\n");
    std::fprintf(out, "wake frames: %u\n", r.wake_frames);
    std::fprintf(out, "version queries: %u\n", r.version_queries);
    std::fprintf(out, "erase commands: %u\n", r.erase_commands);
    std::fprintf(out, "block exchanges: %u\n", r.exchanges);
    std::fprintf(out, "blocks accepted: %u\n", r.blocks_accepted);
    std::fprintf(out, "blocks refused: %u\n", r.blocks_refused);
    std::fprintf(out, "verdicts 01 (echo equal): %ld\n", verdicts_of(0x01));
    std::fprintf(out, "verdicts FF (echo differs): %ld\n", verdicts_of(0xFF));
    std::fprintf(out, "verdicts other: %ld\n", other_verdicts);
    std::fprintf(out, "stray bytes: %u\n", r.stray_bytes);
    std::fprintf(out, "bytes received: %llu\n", static_cast<unsigned long long>(server.bytes_received()));
    std::fprintf(out, "bytes sent: %llu\n", static_cast<unsigned long long>(server.bytes_sent()));
    // The size is always printed; " in " and the path follow only when an image path was given.
    std::fprintf(out, "image received: %zu bytes%s%s\n", r.image.size(), image_path.empty() ? "" : " in ",
                 image_path.c_str());
    const double median_ms = median_exchange_ms(server.exchange_ends_ns());
    // Only a non-negative median is printed, so the row is left out with fewer than two exchanges,
    // while spans that are all zero still print 0.00 ms.
    if (median_ms >= 0) {
        std::fprintf(out, "block exchange median: %.2f ms\n", median_ms);
    }
    // One row per LineSeen in the order the server stored them, so a phase stored twice prints
    // twice.
    for (const LineSeen& seen : server.line_seen()) {
        std::fprintf(out, "line at %s: %s\n", seen.phase.c_str(), seen.settings.c_str());
    }
    std::fflush(out);
}
