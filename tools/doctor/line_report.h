// SPDX-License-Identifier: MIT
#pragma once

#include <cstdio>

#include "tools/doctor/verdict.h"

// The part of the report about the device: what this platform shows of the bridge device 0
// that veltrik-update would open, and what would stop it. One backend per platform; neither
// opens a device or a serial line.
LineFinding report_line(std::FILE* out);
