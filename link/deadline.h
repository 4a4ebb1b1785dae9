// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

// The one deadline shared by every wait for the device. It remembers when it was armed and
// for how long, so that it is reached once that span has elapsed on the tick counter,
// whichever side of the counter's wrap the two moments lie. Unarmed, it is always reached.
// Once found reached it stays reached until it is armed again, however long the wait that
// holds it lasts (the elapsed time is taken modulo 2^32 ms, about 49.7 days).
struct Deadline {
    std::uint32_t armed_at;
    std::uint32_t span;
    bool reached;
};

extern Deadline deadline;

inline constexpr std::uint32_t reply_limit_ms = 1000;

// The reply deadline: 1000 ms from now.
void arm_reply_deadline();
// The deadline ms milliseconds from now.
void arm_deadline_after(std::uint32_t ms);
// True once the armed span has elapsed, and from then on until the next arm.
bool deadline_reached();

// Back to the unarmed deadline of the start of a run.
void reset_deadline();
