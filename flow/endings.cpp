// SPDX-License-Identifier: MIT
#include "flow/endings.h"

#include "flow/console.h"
#include "flow/timing.h"
#include "link/device_link.h"

// The two file endings only print, pause and return, without touching the link.
int file_missing_ending()
{
    print_text("Update-file not found.");
    pause_ms(ending_pause_ms);
    return exit_status_otherwise;
}

int file_damaged_ending()
{
    print_text("Hex-file error.");
    pause_ms(ending_pause_ms);
    return exit_status_otherwise;
}

// The "N" echo is printed before the link is released, and "Exit." after it.
int declined_ending()
{
    print_text("N \n");
    release_link();
    print_text("Exit.");
    pause_ms(ending_pause_ms);
    return exit_status_otherwise;
}

int aborted_ending()
{
    release_link();
    print_text("\nFirmware update terminated by user.");
    pause_ms(ending_pause_ms);
    return exit_status_otherwise;
}

// This ending, like success_ending, waits for a key press instead of pausing for ending_pause_ms.
int exchange_failure_ending()
{
    release_link();
    print_text("\nData exchange error.");
    print_text("\nPress any key to exit.");
    wait_for_key_press();
    return exit_status_otherwise;
}

int success_ending()
{
    release_link();
    print_text("\nFirmWare update OK.");
    print_text("\nPress any key to exit.");
    wait_for_key_press();
    return exit_status_success;
}

// Outcome::next goes to the exchange-failure ending too, and none of the cases leads to
// success_ending.
int ending_for(Outcome outcome)
{
    switch (outcome) {
    case Outcome::declined:
        return declined_ending();
    case Outcome::aborted:
        return aborted_ending();
    case Outcome::exchange_failure:
    case Outcome::next:
        break;
    }
    return exchange_failure_ending();
}
