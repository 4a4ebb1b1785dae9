// SPDX-License-Identifier: MIT
#include "protocol/wake.h"

#include <cstring>

#include "flow/timing.h"
#include "link/command_write.h"
#include "link/device_link.h"
#include "link/polling.h"
#include "protocol/frames.h"

namespace {

// Kept across attempts: a read fills it from the start and leaves the rest as it was, so
// bytes of an earlier answer can complete a later one.
std::uint8_t wake_reply[6];

bool wake_answered()
{
    return std::memcmp(wake_reply, wake_answer_start, sizeof wake_answer_start) == 0;
}

}  // namespace

Outcome wake_bootloader()
{
    std::uint32_t attempts = 0;
    for (;;) {
        if (!write_command(wake_frame, sizeof wake_frame)) {
            return Outcome::exchange_failure;
        }
        (void)poll_read(wake_reply, sizeof wake_reply, 1);
        ++attempts;
        if (attempts >= wake_attempt_limit || wake_answered()) {
            break;
        }
    }
    close_link();
    pause_ms(reopen_pause_ms);
    if (open_link() != driver_ok) {
        return Outcome::exchange_failure;
    }
    if (!configure_link(bootloader_baud)) {
        return Outcome::exchange_failure;
    }
    return Outcome::next;
}

void reset_wake()
{
    std::memset(wake_reply, 0, sizeof wake_reply);
}
