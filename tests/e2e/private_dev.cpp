// SPDX-License-Identifier: MIT
#include "tests/e2e/private_dev.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// The devices bound back from the real /dev onto the tmpfs that covers it; any other node of the
// real /dev is absent in the namespace.
constexpr const char* kept_devices[] = {"null", "zero", "full", "random", "urandom", "tty", "ptmx"};

// A bind mount needs an existing target, so an empty file is first created at /dev/<name> in the
// tmpfs and the staged node is bound over it; for "null", staging/null is bound onto /dev/null.
bool bind_back(const std::string& staging, const char* name)
{
    const std::string from = staging + "/" + name;
    const std::string to = std::string("/dev/") + name;
    const int made = open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (made < 0) {
        return false;
    }
    close(made);
    return mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

bool enter_private_dev(const std::string& staging, const std::string& device_target, const std::string& lock_directory)
{
    // Making "/" recursively private after unsharing keeps every mount below from propagating back
    // to the test machine's namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    // Keep a view of the real /dev to bind its devices back from, then cover it.
    if (mount("/dev", staging.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=755") != 0) {
        return false;
    }
    // Returns at the first device that cannot be created or bound, leaving the namespace
    // part-built.
    for (const char* name : kept_devices) {
        if (!bind_back(staging, name)) {
            return false;
        }
    }
    // The real /dev's pts is bound into place so pseudo-terminal slaves, such as the session's own
    // terminal, stay reachable by path.
    if (mkdir("/dev/pts", 0755) != 0 || mount((staging + "/pts").c_str(), "/dev/pts", nullptr, MS_BIND, nullptr) != 0) {
        return false;
    }
    // Once every kept node and pts are bound, the staging view is detached; the binds taken from
    // it stay, and the result is not checked.
    umount2(staging.c_str(), MNT_DETACH);
    if (!device_target.empty() && symlink(device_target.c_str(), "/dev/ttyUSB0") != 0) {
        return false;
    }
    // /var/lock may be a symlink (to /run/lock); the mount covers what it leads to, in this
    // namespace only.
    return lock_directory.empty()
               ? mount("tmpfs", "/var/lock", "tmpfs", MS_NOSUID | MS_NOEXEC | MS_NODEV, "mode=1777") == 0
               : mount(lock_directory.c_str(), "/var/lock", nullptr, MS_BIND, nullptr) == 0;
}

bool private_dev_available()
{
    static const int available = [] {
        char staging[] = "/tmp/veltrik-e2e-probe-XXXXXX";
        if (mkdtemp(staging) == nullptr) {
            return 0;
        }
        // The probe enters the namespace in a forked child, so this process's mounts stay as they
        // were; the child's exit status carries the answer.
        const pid_t child = fork();
        if (child == 0) {
            _exit(enter_private_dev(staging, "/dev/null") ? 0 : 1);
        }
        int status = 0;
        const bool worked =
            child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // The mounts onto staging were made in the child's namespace, so here the directory is
        // still empty and can be removed.
        rmdir(staging);
        return worked ? 1 : 0;
    }();
    return available == 1;
}
