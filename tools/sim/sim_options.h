// SPDX-License-Identifier: MIT
#pragma once

// The simulator's command line: how the simulated bootloader behaves, how fast the line
// runs and where the simulator publishes its device and the image it received.

#include <cstdint>
#include <string>

#include "tools/sim/bootloader_model.h"

struct SimOptions {
    BootloaderBehaviour behaviour;
    std::uint32_t baud = 115'200;  // pacing of every byte in both directions; 0: no pacing
    std::string link_path;         // symlink to the device, made at start and removed at exit
    std::string image_path;        // where the accepted blocks are written at exit
    std::string wire_log_path;     // where the timed log of the line is written at exit
    bool help = false;
    bool version = false;  // --version: print the version and exit
};

// Fills options from argv; false with a message in error when an option is unknown or
// its value does not parse.
bool parse_sim_options(int argc, const char* const* argv, SimOptions& options, std::string& error);

// The option summary printed by --help and after a bad option.
const char* sim_usage();
