// SPDX-License-Identifier: MIT
#include "tools/fwu/tests/fwu_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

// Capture files in the scratch directory. listing() leaves them out.
constexpr char out_name[] = ".fwu-stdout";
constexpr char err_name[] = ".fwu-stderr";

std::string slurp(const std::filesystem::path& file)
{
    std::string text;
    std::ifstream in(file, std::ios::binary);
    char chunk[64 * 1024];
    // read fails on the last partial chunk but sets gcount, so the tail is still appended. A
    // missing file yields an empty string.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    return text;
}

}  // namespace

void FwuTest::SetUp()
{
    char name[] = "/tmp/veltrik-fwu-test-XXXXXX";
    // mkdtemp replaces the X characters in place, giving each test its own directory.
    ASSERT_NE(mkdtemp(name), nullptr);
    directory_ = name;
    // A pipe whose reader has gone must give an error here, not end the tests.
    signal(SIGPIPE, SIG_IGN);
}

void FwuTest::TearDown()
{
    std::error_code ignored;
    // Errors are ignored so cleanup never fails a test.
    std::filesystem::remove_all(directory_, ignored);
}

// argv points into program, copies and emulator. These live in this frame until after fork, and
// the child execs from its own copy of that memory.
pid_t FwuTest::start_fwu(const std::vector<std::string>& arguments, bool ignore_hangup)
{
    std::vector<char*> argv;
#ifdef VELTRIK_FWU_EMULATOR
    // A cross build's tests run under an emulator, and so does the tool they start.
    std::vector<std::string> emulator = {VELTRIK_FWU_EMULATOR};
    for (std::string& word : emulator) {
        argv.push_back(word.data());
    }
#endif
    std::string program = VELTRIK_FWU_PATH;
    argv.push_back(program.data());
    // The arguments are copied because the strings passed in are const, and execv needs char*
    // pointers.
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const std::string out_path = path(out_name);
    const std::string err_path = path(err_name);

    const pid_t pid = fork();
    if (pid == 0) {
        // The signals as a shell leaves them for a program in its foreground, whatever the test
        // runner inherited (one started in the background has SIGINT and SIGQUIT ignored).
        for (const int signal_number : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM}) {
            signal(signal_number, SIG_DFL);
        }
        signal(SIGHUP, ignore_hangup ? SIG_IGN : SIG_DFL);
        // Truncated on each run, so wait_fwu reads only this run's output.
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The tool runs in the scratch directory, so relative names and the default Veltrik.fwu
        // land there. Any failed setup step shows as exit status 127.
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(directory_.c_str()) != 0) {
            _exit(127);
        }
        // execv does not search PATH, so argv[0] must be a path: the emulator's or
        // VELTRIK_FWU_PATH.
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

FwuResult FwuTest::run_fwu(const std::vector<std::string>& arguments)
{
    return wait_fwu(start_fwu(arguments));
}

FwuResult FwuTest::wait_fwu(pid_t pid)
{
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    FwuResult result;
    // A process killed by a signal gives -1, which tests of interrupted runs can check.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = slurp(path(out_name));
    result.err = slurp(path(err_name));
    return result;
}

void FwuTest::write_file(const std::string& name, const Bytes& bytes) const
{
    std::ofstream out(path(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
}

Bytes FwuTest::read_file(const std::string& name) const
{
    const std::string text = slurp(path(name));
    return Bytes(text.begin(), text.end());
}

std::vector<std::string> FwuTest::listing() const
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
        const std::string name = entry.path().filename().string();
        if (name != out_name && name != err_name) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

int open_pipe_writer(const std::filesystem::path& fifo)
{
    for (int tries = 0; tries < 500; ++tries) {
        // Opening a FIFO's write end without blocking fails with ENXIO while no reader has it
        // open. The open is retried 500 times 10 ms apart, 5 s in all.
        const int descriptor = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (descriptor >= 0) {
            // Once open, the descriptor is made blocking so writes wait for the reader.
            fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
            return descriptor;
        }
        if (errno != ENXIO) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// A linear congruential generator with a fixed seed of 12345. Each byte is the top byte of the
// next state, so equal n gives equal bytes, and a shorter result is a prefix of a longer one.
Bytes sample_bytes(std::size_t n)
{
    Bytes bytes(n);
    std::uint32_t state = 12345;
    for (std::uint8_t& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}
