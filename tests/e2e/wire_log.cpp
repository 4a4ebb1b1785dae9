// SPDX-License-Identifier: MIT
#include "tests/e2e/wire_log.h"

#include <fstream>
#include <sstream>

// Each line reads "kind at_ns", with a byte count after it for received and sent, as in "sent 1500
// 4". A line missing the kind or the time, with any other kind, or missing a count where one is
// needed is skipped. A missing file gives an empty list.
std::vector<WireActivity> read_wire_log(const std::string& path)
{
    std::vector<WireActivity> wire;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string kind;
        // Starts with count 0, which exchange entries keep since they read no count.
        WireActivity activity{WireActivity::exchange, 0, 0};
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
        activity.kind = kind == "received" ? WireActivity::received : WireActivity::sent;
        wire.push_back(activity);
    }
    return wire;
}

// Keeps the log's order, so the times come out in the order the log has them.
std::vector<std::int64_t> exchange_ends(const std::vector<WireActivity>& wire)
{
    std::vector<std::int64_t> ends;
    for (const WireActivity& activity : wire) {
        if (activity.kind == WireActivity::exchange) {
            ends.push_back(activity.at_ns);
        }
    }
    return ends;
}
