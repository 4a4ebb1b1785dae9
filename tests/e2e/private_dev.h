// SPDX-License-Identifier: MIT
#pragma once

// The real updater opens the first /dev/ttyUSB<n>. To give it the simulator's line without
// touching the machine's /dev, a test runs it in a private mount namespace whose /dev holds
// the few devices a program needs and, when a device is attached, ttyUSB0 pointing at the
// simulator's pseudo-terminal.

#include <string>

// In a child process, before exec: enters a private mount namespace and puts the reduced
// /dev in place, using staging (an empty directory) on the way. device_target empty: no
// ttyUSB0. False on failure, with errno set.
bool enter_private_dev(const std::string& staging, const std::string& device_target);

// Whether this machine lets a test do that (it needs to be root, or hold CAP_SYS_ADMIN).
bool private_dev_available();
