// SPDX-License-Identifier: MIT
#include "flow/console.h"
#include "flow/ending_signals.h"
#include "flow/run.h"

// Takes no arguments and reads no environment: the run is the same however it is started.
int main()
{
    catch_ending_signals();
    console_open();
    const int status = run_update();
    // The signals stay caught to the end: the give-backs then find nothing left to give back.
    console_close();
    return status;
}
