// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/fakes.h"
#include "tools/sim/bootloader_model.h"

// A whole run of the updater in-process: fake clock, console and bridge, with a
// BootloaderModel behind the bridge. Set `device`, write an update file, press keys, run.
struct Rig {
    BootloaderBehaviour device;
    std::unique_ptr<BootloaderModel> model;

    Rig();
    // Runs the updater from its banner to its ending; returns the exit status.
    int run();
    const BootloaderRecord& record() const { return model->record(); }
};

// The console of a run that shows the versions and is answered, up to the prompt.
std::string versions_text(const std::string& bootloader, const std::string& fresh, const std::string& installed_rows);
