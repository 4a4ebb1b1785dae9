// SPDX-License-Identifier: MIT
// On Windows nothing is caught here: a console program learns of its end from outside through
// console control events, which this seam does not take, so no give-back runs.

#include "flow/ending_signals.h"

void catch_ending_signals() {}

void give_back_on_ending_signal(GiveBack) {}

void release_ending_signals() {}
