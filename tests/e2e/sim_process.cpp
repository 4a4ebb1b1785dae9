// SPDX-License-Identifier: MIT
#include "tests/e2e/sim_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#ifndef VELTRIK_SIM_PATH
#error "VELTRIK_SIM_PATH must name the simulator"
#endif

// A missing or unreadable file gives an empty vector, since the stream then yields no characters.
std::vector<std::uint8_t> read_file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A simulator still running is killed outright and reaped; only stop() also collects its summary,
// image and wire log.
SimProcess::~SimProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool SimProcess::start(const std::string& directory, const std::vector<std::string>& options)
{
    directory_ = directory;
    // link_path() is built from directory_, so directory_ must be set before this list.
    std::vector<std::string> args{
        VELTRIK_SIM_PATH,       "--link", link_path(), "--image", directory + "/received.bin", "--wire-log",
        directory + "/wire.log"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // The char pointers point into args, which stays unchanged and alive through the execv below.
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const std::string output = directory + "/sim.txt";

    pid_ = fork();
    if (pid_ == 0) {
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0) {
            _exit(127);
        }
        setpgid(0, 0);  // keys typed in the test's terminals are none of its business
        // Ahead of the machine's ordinary work, where this test may raise it: a device's UART
        // does not fall behind when the computer is busy.
        setpriority(PRIO_PROCESS, 0, -10);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid_ < 0) {
        return false;
    }
    // Polls every 10 ms for up to 5 s for the symlink the simulator makes; a failing or empty
    // readlink means not yet.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < give_up) {
        char target[256];
        // A target longer than 255 bytes is cut to 255.
        const ssize_t length = readlink(link_path().c_str(), target, sizeof target - 1);
        if (length > 0) {
            device_.assign(target, static_cast<std::size_t>(length));
            return true;
        }
        // A child that already ended, for instance with 127 after a failed exec, is reaped and
        // pid_ cleared, so the destructor does nothing.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On timeout the child is left running with pid_ set, so stop() or the destructor ends it.
    return false;
}

bool SimProcess::stop()
{
    // After a stop, or after a start whose child was reaped, this returns the stored answer
    // without reading the files again.
    if (pid_ <= 0) {
        return ended_cleanly_;
    }
    kill(pid_, SIGTERM);
    int status = 0;
    const bool waited = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    std::ifstream in(directory_ + "/sim.txt");
    // Each "name: value" row becomes an entry, e.g. "blocks accepted: 12" gives key "blocks
    // accepted" and value "12"; rows without ": " are skipped and a repeated name keeps its last
    // value.
    for (std::string row; std::getline(in, row);) {
        const std::size_t colon = row.find(": ");
        if (colon != std::string::npos) {
            summary_[row.substr(0, colon)] = row.substr(colon + 2);
        }
    }
    image_ = read_file_bytes(directory_ + "/received.bin");
    wire_ = read_wire_log(directory_ + "/wire.log");
    // Clean only when the simulator exits with status 0 on SIGTERM; being ended by the signal
    // itself counts as not clean.
    ended_cleanly_ = waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return ended_cleanly_;
}
