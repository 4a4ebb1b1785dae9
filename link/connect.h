// SPDX-License-Identifier: MIT
#pragma once

#include "flow/outcome.h"

// Opens bridge device 0 and brings it up at 1,500,000 baud.
Outcome connect_device();
