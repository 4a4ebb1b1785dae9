// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Runs the built veltrik-fwu as a process in a scratch directory of its own.

using Bytes = std::vector<std::uint8_t>;

struct FwuResult {
    int exit_status;  // -1 when the process did not exit normally
    std::string out;
    std::string err;
};

class FwuTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs veltrik-fwu with these arguments in the scratch directory and waits for it.
    FwuResult run_fwu(const std::vector<std::string>& arguments);
    // Starts veltrik-fwu without waiting; its output goes to files in the scratch directory.
    // With ignore_hangup it starts with SIGHUP ignored, as under nohup.
    pid_t start_fwu(const std::vector<std::string>& arguments, bool ignore_hangup = false);
    // The result of a process from start_fwu, once it has ended.
    FwuResult wait_fwu(pid_t pid);

    std::filesystem::path path(const std::string& name) const { return directory_ / name; }
    void write_file(const std::string& name, const Bytes& bytes) const;
    Bytes read_file(const std::string& name) const;
    // The names in the scratch directory, less the files that hold the tool's own output.
    std::vector<std::string> listing() const;

    std::filesystem::path directory_;
};

// Opens the write end of a named pipe once a reader has opened it, waiting at most 5 s.
// A blocking descriptor, or -1.
int open_pipe_writer(const std::filesystem::path& fifo);

// n pseudo-random bytes, the same on every call.
Bytes sample_bytes(std::size_t n);
