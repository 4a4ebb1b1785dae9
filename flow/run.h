// SPDX-License-Identifier: MIT
#pragma once

// One run of the updater, from the banner to its ending. Returns the exit status.
int run_update();
