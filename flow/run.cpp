// SPDX-License-Identifier: MIT
#include "flow/run.h"

#include "flow/console.h"
#include "flow/endings.h"
#include "image/update_image.h"
#include "link/connect.h"
#include "link/deadline.h"
#include "protocol/confirmation.h"
#include "protocol/erase.h"
#include "protocol/transfer.h"
#include "protocol/versions.h"
#include "protocol/wake.h"

namespace {

// Everything a run keeps starts as the process starts it; a second run in the same process
// (as in the tests) starts from the same place. The link needs no reset (every ending leaves
// it closed). The deadline does: the wait after a command written short arms none, and
// looks at the deadline as the run found it.
void reset_run_state()
{
    reset_update_image();
    reset_deadline();
    reset_wake();
    reset_version_report();
    reset_transfer();
}

}  // namespace

int run_update()
{
    reset_run_state();
    print_text("Update program start. \n");

    if (!load_update_file()) {
        return file_missing_ending();
    }
    if (!check_update_image()) {
        return file_damaged_ending();
    }

    Outcome outcome = connect_device();
    if (outcome == Outcome::next) {
        outcome = wake_bootloader();
    }
    if (outcome == Outcome::next) {
        outcome = query_versions();
    }
    if (outcome == Outcome::next) {
        outcome = confirm_update(version_report, new_version(update_image));
    }
    if (outcome == Outcome::next) {
        outcome = erase_main_firmware();
    }
    if (outcome == Outcome::next) {
        outcome = transfer_image(update_image);
    }
    if (outcome == Outcome::next) {
        return success_ending();
    }
    return ending_for(outcome);
}
