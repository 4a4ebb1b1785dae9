#include "tools/sim/summary.h"

#include <algorithm>

void print_summary(std::FILE* out, const DeviceServer& server, const std::string& image_path)
{
    const BootloaderRecord& r = server.record();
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
    std::fprintf(out, "image received: %zu bytes%s%s\n", r.image.size(), image_path.empty() ? "" : " in ",
                 image_path.c_str());
    for (const LineSeen& seen : server.line_seen()) {
        std::fprintf(out, "line at %s: %s\n", seen.phase.c_str(), seen.settings.c_str());
    }
    std::fflush(out);
}
