// SPDX-License-Identifier: MIT
#pragma once

// The real updater opens the first /dev/ttyUSB<n> and keeps its lock file in /var/lock. To
// give it the simulator's line without touching the machine's /dev and lock directory, a test
// runs it in a private mount namespace whose /dev holds the few devices a program needs and,
// when a device is attached, ttyUSB0 pointing at the simulator's pseudo-terminal, and whose
// /var/lock is a directory of the test's own.

#include <string>

// In a child process, before exec: enters a private mount namespace and puts the reduced
// /dev in place, using staging (an empty directory) on the way. device_target empty: no
// ttyUSB0. lock_directory becomes /var/lock; empty: an empty one that nothing else sees.
// False on failure, with errno set.
bool enter_private_dev(const std::string& staging, const std::string& device_target,
                       const std::string& lock_directory = {});

// Whether this machine lets a test do that (it needs to be root, or hold CAP_SYS_ADMIN).
bool private_dev_available();
