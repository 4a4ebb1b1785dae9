// SPDX-License-Identifier: MIT
#pragma once

// How a phase hands the run on: to the next phase, or to the ending named after the cause.
enum class Outcome {
    next,
    exchange_failure,
    declined,
    aborted,
};
