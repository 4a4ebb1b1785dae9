// SPDX-License-Identifier: MIT
#include "flow/console.h"
#include "flow/run.h"

// Takes no arguments and reads no environment: the run is the same however it is started.
int main()
{
    console_open();
    const int status = run_update();
    console_close();
    return status;
}
