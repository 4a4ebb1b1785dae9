// SPDX-License-Identifier: MIT
#pragma once

// A platform for measuring the updater's own cost: a device that answers every request at
// once, a console that answers Y and shows nothing, and a clock that only moves when read.

// Makes the next writes blocks of a transfer (as after an erase).
void instant_device_expect_blocks();
