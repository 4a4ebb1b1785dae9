// SPDX-License-Identifier: MIT
#pragma once

#include <cstdio>

#include "tools/doctor/verdict.h"

// The update file in the working directory, loaded and checked by the updater's own code:
// found or not, its length, version, payload length, and whether its check value is right.
UpdateFileFinding report_update_file(std::FILE* out);
