// SPDX-License-Identifier: MIT
#include "tests/e2e/wine_server_keeper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;

// How long start waits for cmd.exe's first answer before giving up.
constexpr auto ready_within = 120s;  // a first start of wine's services on a cold machine
// How long stop waits for cmd.exe to end after its input closes before killing it.
constexpr auto end_within = 20s;

// Holds one cmd.exe under wine whose input pipe stays open, which keeps it waiting for commands.
class Keeper {
public:
    Keeper() = default;
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;
    // At the end of this process.
    ~Keeper() { stop(); }

    bool start(std::string& error)
    {
        // While a process is kept, later calls return at once, so every caller shares the one
        // process.
        if (pid_ > 0) {
            return true;
        }
        // VELTRIK_WINE names the wine program; without it nothing starts.
        const char* wine = std::getenv("VELTRIK_WINE");
        std::string answers = "/tmp/veltrik-wine-kept-XXXXXX";
        if (wine == nullptr || mkdtemp(answers.data()) == nullptr) {
            error = "cannot prepare the wine program to be kept running";
            return false;
        }
        answers_ = answers;
        int to_it[2];
        if (pipe2(to_it, O_CLOEXEC) != 0) {
            error = "no pipe for the wine program to be kept running";
            // stop here also removes the scratch directory just made.
            stop();
            return false;
        }
        // Its output, and the server's, go nowhere (see wine_server_keeper.h).
        pid_ = fork();
        if (pid_ == 0) {
            const int nowhere = open("/dev/null", O_WRONLY);
            // The scratch directory becomes the working directory, so the answer file is written
            // there.
            if (nowhere < 0 || dup2(to_it[0], STDIN_FILENO) < 0 || dup2(nowhere, STDOUT_FILENO) < 0 ||
                dup2(nowhere, STDERR_FILENO) < 0 || chdir(answers.c_str()) != 0) {
                _exit(126);
            }
            // WINEDEBUG=-all turns off wine's debug messages.
            setenv("WINEDEBUG", "-all", 1);
            execl(wine, wine, "cmd.exe", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The parent closes the reading end, so input_ is the only writing end and closing it in
        // stop gives cmd.exe end of input.
        close(to_it[0]);
        input_ = to_it[1];
        // Checked after input_ is stored, so stop also closes the writing end when fork failed.
        if (pid_ < 0) {
            error = "cannot start wine";
            stop();
            return false;
        }
        // Its answer to one command, a file it writes in its working directory once it runs.
        const std::string answer = answers_ + "/running";
        // The CRLF-ended line makes cmd.exe create "running" in its working directory once it
        // executes it, which shows it is ready.
        const std::string command = "echo running> running\r\n";
        if (write(input_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
            error = "cannot give the wine program kept running its command";
            stop();
            return false;
        }
        const auto give_up = std::chrono::steady_clock::now() + ready_within;
        int status = 0;
        // Polls every 50 ms; the child ending early stops the wait with its status.
        while (access(answer.c_str(), F_OK) != 0) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                error = "wine's cmd.exe, to be kept running for the sessions, ended at once (status " +
                        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
                stop();
                return false;
            }
            if (std::chrono::steady_clock::now() >= give_up) {
                error = "wine's cmd.exe, to be kept running for the sessions, did not run within 120 s";
                stop();
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // Its input ends, so it ends, and the server ends after it; killed when it does not.
    void stop()
    {
        // Closes the input first, then waits up to end_within for cmd.exe to exit, checking every
        // 20 ms, and kills and reaps it after that.
        if (input_ >= 0) {
            close(input_);
            input_ = -1;
        }
        const auto give_up = std::chrono::steady_clock::now() + end_within;
        while (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= give_up) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        // pid_ is cleared in every case, so a second stop leaves the process alone.
        pid_ = -1;
        if (!answers_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(answers_, ignored);
            answers_.clear();
        }
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::string answers_;
};

// One keeper for the whole process; its destructor at program exit stops cmd.exe and removes the
// scratch directory.
Keeper keeper;

}  // namespace

// error is written only when starting fails.
bool keep_wine_server_running(std::string& error)
{
    return keeper.start(error);
}
