// SPDX-License-Identifier: MIT
#pragma once

// veltrik-sim as a child process of a test: started with its options in a scratch
// directory, where it publishes its device as the symlink "ttyUSB0" and writes the image
// it received ("received.bin"), its summary ("sim.txt") and the timed log of its line
// ("wire.log") when stopped. It runs ahead of the machine's ordinary work where the test may
// raise its priority, so that its paced line keeps the pace of a device's UART.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/sim/wire_log.h"

class SimProcess {
public:
    SimProcess() = default;
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    ~SimProcess();

    // False when the simulator did not publish its device within a few seconds.
    bool start(const std::string& directory, const std::vector<std::string>& options);
    // The published link and the pseudo-terminal it points at.
    std::string link_path() const { return directory_ + "/ttyUSB0"; }
    std::string device_path() const { return device_; }

    // Stops the simulator (SIGTERM) and reads what it wrote. False when it did not end cleanly
    // (or was never started); called again, the same answer.
    bool stop();
    bool running() const { return pid_ > 0; }
    // Rows of the summary, by name ("blocks accepted" -> "12").
    const std::map<std::string, std::string>& summary() const { return summary_; }
    const std::vector<std::uint8_t>& image() const { return image_; }
    const std::vector<WireEvent>& wire() const { return wire_; }

private:
    std::string directory_;
    std::string device_;
    pid_t pid_ = -1;
    bool ended_cleanly_ = false;
    std::map<std::string, std::string> summary_;
    std::vector<std::uint8_t> image_;
    std::vector<WireEvent> wire_;
};

std::vector<std::uint8_t> read_file_bytes(const std::string& path);
