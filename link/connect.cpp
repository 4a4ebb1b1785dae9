// SPDX-License-Identifier: MIT
#include "link/connect.h"

#include "flow/console.h"
#include "link/device_link.h"

Outcome connect_device()
{
    if (open_link() != driver_ok) {
        print_text("Device not found! \n");
        return Outcome::exchange_failure;
    }
    // Both failures return Outcome::exchange_failure, so run_update takes the same ending for a
    // missing device and a failed setup.
    if (!configure_link(connect_baud)) {
        return Outcome::exchange_failure;
    }
    print_text("Connection OK. \n");
    return Outcome::next;
}
