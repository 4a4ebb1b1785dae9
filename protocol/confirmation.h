// SPDX-License-Identifier: MIT
#pragma once

#include "flow/outcome.h"
#include "image/firmware_version.h"
#include "protocol/versions.h"

// Shows the bootloader, new and installed versions with their warnings and asks the
// operator. Returns next on Y or y (after "Y \n"), declined on N or n; other keys are
// ignored. With no keyboard to ask, the answer is no.
Outcome confirm_update(const VersionReport& report, FirmwareVersion new_firmware);
