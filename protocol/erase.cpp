// SPDX-License-Identifier: MIT
#include "protocol/erase.h"

#include "flow/console.h"
#include "link/command_write.h"
#include "link/deadline.h"
#include "link/polling.h"
#include "protocol/frames.h"

Outcome erase_main_firmware()
{
    std::uint8_t reply = 0;
    if (!write_command(erase_command, sizeof erase_command)) {
        return Outcome::exchange_failure;
    }
    // Any byte other than erase_taken fails the erase, just as no byte does. This wait runs under
    // whatever deadline was armed before.
    if (!poll_read(&reply, 1, 1) || reply != erase_taken) {
        return Outcome::exchange_failure;
    }
    // Only the wait for the finish byte gets the long erase limit, and it is armed after the
    // acknowledgement has come.
    arm_deadline_after(erase_limit_ms);
    if (!poll_read(&reply, 1, 1) || reply != erase_finished) {
        return Outcome::exchange_failure;
    }
    print_text("Erase OK.\n");
    return Outcome::next;
}
