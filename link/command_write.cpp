// SPDX-License-Identifier: MIT
#include "link/command_write.h"

#include "link/deadline.h"
#include "link/device_link.h"

bool write_command(const std::uint8_t* command, std::uint32_t length)
{
    std::uint32_t written = 0;
    // If the driver reports a failure, nothing is armed and the caller gets false; a short write
    // still returns true.
    if (link_write(command, length, &written) != driver_ok) {
        return false;
    }
    if (written == length) {
        arm_reply_deadline();
    }
    return true;
}
