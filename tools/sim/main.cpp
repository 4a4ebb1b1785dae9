// SPDX-License-Identifier: MIT
// veltrik-sim: a bootloader on a pseudo-terminal, for developing and testing the updater
// without the device. It serves the device's side of the protocol on the master side and
// publishes the slave, which the updater opens as its serial line.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/sim/device_server.h"
#include "tools/sim/sim_options.h"
#include "tools/sim/summary.h"
#include "tools/sim/wire_log.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void request_stop(int)
{
    stop_requested = 1;
}

bool write_image(const std::string& path, const BootloaderRecord& record)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(record.image.data(), 1, record.image.size(), file) == record.image.size();
    return std::fclose(file) == 0 && written;
}

// Points path at the device, replacing an earlier symlink but nothing else.
bool publish_link(const std::string& path, const char* device)
{
    struct stat found {};
    if (lstat(path.c_str(), &found) == 0) {
        if (!S_ISLNK(found.st_mode)) {
            std::fprintf(stderr, "veltrik-sim: %s exists and is not a symlink\n", path.c_str());
            return false;
        }
        unlink(path.c_str());
    }
    if (symlink(device, path.c_str()) != 0) {
        std::fprintf(stderr, "veltrik-sim: cannot make %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    SimOptions options;
    std::string error;
    if (!parse_sim_options(argc, argv, options, error)) {
        std::fprintf(stderr, "veltrik-sim: %s\n%s", error.c_str(), sim_usage());
        return 2;
    }
    if (options.help) {
        std::fputs(sim_usage(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("veltrik-sim %s\n", VELTRIK_VERSION);
        return 0;
    }

    // The stop signals stay blocked except while the server waits, so none is missed.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    sigset_t wait_mask;
    sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGHUP);
    struct sigaction on_stop {};
    on_stop.sa_handler = request_stop;
    sigemptyset(&on_stop.sa_mask);
    sigaction(SIGINT, &on_stop, nullptr);
    sigaction(SIGTERM, &on_stop, nullptr);
    sigaction(SIGHUP, &on_stop, nullptr);

    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr) {
        std::fprintf(stderr, "veltrik-sim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    const std::string device = ptsname(master);
    // Held open for the whole session, so that the line and its settings stay while the
    // updater closes and reopens it, as a bridge's tty does.
    const int held = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (held < 0) {
        std::fprintf(stderr, "veltrik-sim: cannot open %s: %s\n", device.c_str(), std::strerror(errno));
        return 1;
    }
    if (!options.link_path.empty() && !publish_link(options.link_path, device.c_str())) {
        return 1;
    }
    std::printf("veltrik-sim: bootloader on %s%s%s\n", device.c_str(), options.link_path.empty() ? "" : " as ",
                options.link_path.c_str());
    std::fflush(stdout);

    DeviceServer server(master, options.behaviour, options.baud);
    server.serve(stop_requested, wait_mask);

    int status = 0;
    if (!options.image_path.empty() && !write_image(options.image_path, server.record())) {
        std::fprintf(stderr, "veltrik-sim: cannot write %s\n", options.image_path.c_str());
        status = 1;
    }
    if (!options.wire_log_path.empty() && !write_wire_log(options.wire_log_path, server.wire_events())) {
        std::fprintf(stderr, "veltrik-sim: cannot write %s\n", options.wire_log_path.c_str());
        status = 1;
    }
    print_summary(stdout, server, options.image_path);
    if (!options.link_path.empty()) {
        unlink(options.link_path.c_str());
    }
    close(held);
    close(master);
    return status;
}
