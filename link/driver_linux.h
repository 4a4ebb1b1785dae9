// SPDX-License-Identifier: MIT
#pragma once

// What the Linux backend adds to the driver layer.

#include "link/bridge_search_linux.h"

// Makes driver_open use this path instead of searching /dev; nullptr searches again.
// For the developers' demo, which serves the device on a pseudo-terminal. A line given by
// its path takes no lock file: the lock directory's files name lines of /dev. A path longer
// than 511 characters is no line that driver_open can find.
void use_bridge_device_path(const char* path);
// Makes driver_open search, and keep its lock file, under these roots instead of the
// system's; the strings must outlive the run. For the tests, which give it a /dev, sysfs and
// lock directory of their own.
void use_bridge_roots(const BridgeRoots& search_roots);
