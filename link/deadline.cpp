// SPDX-License-Identifier: MIT
#include "link/deadline.h"

#include "flow/timing.h"

Deadline deadline;

void arm_reply_deadline()
{
    arm_deadline_after(reply_limit_ms);
}

void arm_deadline_after(std::uint32_t ms)
{
    deadline = Deadline{tick_ms(), ms, false};
}

bool deadline_reached()
{
    // Unsigned subtraction gives the elapsed time across the wrap as well.
    if (!deadline.reached && static_cast<std::uint32_t>(tick_ms() - deadline.armed_at) >= deadline.span) {
        deadline.reached = true;
    }
    return deadline.reached;
}

void reset_deadline()
{
    deadline = Deadline{};  // as at the start: no span, so reached at its first look
}
