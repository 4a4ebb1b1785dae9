// SPDX-License-Identifier: MIT
// The bridge on Linux: its kernel driver shows it as a serial tty, /dev/ttyUSB<n>.
//
// The line is ours alone from the first open of the run until the claim is given up, three
// ways at once, since other programs keep out of a line in different ways: its lock file in
// the lock directory (terminal programs honour that), taken before the line is even opened and
// kept through the close and reopen of the wake; a flock (another updater honours that, as
// root too); and exclusive mode (no other program, root excepted, can open the line). The
// last two go with the descriptor, and are taken again on the reopened line before anything
// on it is set or sent.

#include "link/driver_linux.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "flow/ending_signals.h"
#include "link/bridge_search_linux.h"
#include "link/driver.h"
#include "link/line_lock_linux.h"

namespace {

struct TtyLine {
    int fd = -1;  // -1: none open
    std::uint32_t read_timeout_ms;
    std::uint32_t write_timeout_ms;
    bool low_latency_set;  // we asked for low latency and must give the old flags back
    serial_struct serial_found;
};

// Set whole at each open; until then only its descriptor is looked at.
TtyLine line;
const char* device_path_override = nullptr;
BridgeRoots roots = system_bridge_roots;

// The line that the run's first open took: the claim, which the reopen after the wake opens
// again instead of searching anew. Empty while the process holds none.
char claimed_path[512] = "";

// The claimed line's lock file, when it is ours.
char lock_path[512] = "";

// What the signal path gives back, each published once what it guards is whole and withdrawn
// before that changes: the open line's descriptor (its low-latency flags as found, in line,
// and its exclusive mode) and whether lock_path is ours to remove.
std::atomic<int> line_to_give_back{-1};
std::atomic<bool> lock_file_ours{false};

TtyLine* line_of(DriverHandle handle)
{
    auto* l = static_cast<TtyLine*>(handle);
    return (l == &line && line.fd >= 0) ? l : nullptr;
}

std::uint64_t now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u;
}

int remaining_ms(std::uint64_t end)
{
    const std::uint64_t now = now_ms();
    return now >= end ? 0 : static_cast<int>(end - now);
}

// Sleeps until end; a call on a line that has failed still takes its timeout, so that the
// waits above never spin on a dead line.
void sleep_until(std::uint64_t end)
{
    for (int left = remaining_ms(end); left > 0; left = remaining_ms(end)) {
        poll(nullptr, 0, left);
    }
}

// Waits for the line to become ready for events, as poll answers: above 0 when it is, 0 when
// end has come, below 0 when poll fails (as it does with EINVAL once the process's descriptor
// limit is lowered to 0 from outside). A hang-up or error of the line counts as ready, so that
// the following read or write reports it.
int wait_ready(int fd, short events, std::uint64_t end)
{
    pollfd watch{fd, events, 0};
    for (;;) {
        const int ready = poll(&watch, 1, remaining_ms(end));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready;
    }
}

// Makes the line ours alone, before anything on it is changed or written: a lock that
// another updater holds stops this one, as root too, and exclusive mode keeps other programs
// from opening the line (root excepted). A line that another process has locked or put in
// exclusive mode is in use: it is left exactly as found. Its lock goes with our descriptor.
bool take_line_for_ourselves(int fd)
{
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        return false;
    }
    return ioctl(fd, TIOCEXCL) == 0;
}

bool apply_and_check(int fd, const termios& wanted, bool (*took)(const termios& wanted, const termios& now))
{
    termios now{};
    return tcsetattr(fd, TCSANOW, &wanted) == 0 && tcgetattr(fd, &now) == 0 && took(wanted, now);
}

// When a signal from outside ends the process: the line's low-latency flag as found and its
// exclusive mode given back, and our lock file removed. Async-signal-safe calls only. The
// flock goes with the process.
void give_line_back_at_signal()
{
    const int fd = line_to_give_back.load();
    if (fd >= 0) {
        if (line.low_latency_set) {
            ioctl(fd, TIOCSSERIAL, &line.serial_found);
        }
        ioctl(fd, TIOCNXCL);
    }
    if (lock_file_ours.load()) {
        remove_line_lock(lock_path);
    }
}

// Before the line at path is opened: its lock file, in lock_directory (nullptr: none is
// used). False when a live process holds it. The run's first open takes the file and the
// claim keeps it; an open without a file of our own (the directory missing or not writable)
// takes none, but honours the files it finds.
bool lock_file_lets_us_open(const char* path, const char* lock_directory)
{
    if (lock_file_ours.load()) {
        return true;
    }
    if (!line_lock_path(lock_directory, path, lock_path, sizeof lock_path)) {
        return true;
    }
    switch (take_line_lock(lock_path)) {
    case LineLock::taken:
        lock_file_ours.store(true);
        return true;
    case LineLock::in_use:
        return false;
    case LineLock::without_file:
        break;
    }
    return true;
}

void give_up_lock_file()
{
    if (lock_file_ours.load()) {
        remove_line_lock(lock_path);
        lock_file_ours.store(false);
    }
}

// At the close: the serial settings as found, where the open changed them. The mark stays as
// it is; the next open sets it anew.
void release_low_latency()
{
    if (line.low_latency_set) {
        ioctl(line.fd, TIOCSSERIAL, &line.serial_found);
    }
}

// Small replies are handed over at once instead of after the chip's latency timer, where
// the serial driver allows it. Best effort: lines that do not support it work as they are.
void request_low_latency()
{
    serial_struct serial{};
    if (ioctl(line.fd, TIOCGSERIAL, &serial) != 0) {
        return;
    }
    line.serial_found = serial;
    constexpr int low_latency = ASYNC_LOW_LATENCY;
    if ((serial.flags & low_latency) != 0) {
        return;
    }
    serial.flags |= low_latency;
    line.low_latency_set = ioctl(line.fd, TIOCSSERIAL, &serial) == 0;
}

// Moves n bytes with single reads or writes (transfer), waiting in poll() for the line to be
// ready, until all have moved or timeout_ms have passed (status 0 either way). A line that
// hangs up (ready with nothing to read) or fails (EIO when the device is gone), and a wait
// whose poll fails, give a failure, after the rest of the timeout.
template <typename Transfer>
DriverStatus move_bytes(int fd, short ready_for, std::uint32_t n, std::uint32_t timeout_ms, std::uint32_t* moved,
                        Transfer transfer)
{
    const std::uint64_t end = now_ms() + timeout_ms;
    while (*moved < n) {
        const ssize_t done = transfer(*moved);
        if (done > 0) {
            *moved += static_cast<std::uint32_t>(done);
            continue;
        }
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done < 0 && errno == EAGAIN) {  // EWOULDBLOCK is EAGAIN on Linux
            const int ready = wait_ready(fd, ready_for, end);
            if (ready > 0) {
                continue;
            }
            if (ready == 0) {
                return driver_ok;  // the timeout ran out
            }
        }
        sleep_until(end);
        return driver_io_error;
    }
    return driver_ok;
}

}  // namespace

void use_bridge_device_path(const char* path)
{
    device_path_override = path;
}

void use_bridge_roots(const BridgeRoots& search_roots)
{
    roots = search_roots;
}

DriverStatus driver_open(std::uint32_t index, DriverHandle* handle)
{
    *handle = nullptr;
    if (line.fd >= 0) {
        return driver_device_not_opened;  // one bridge at a time
    }
    give_back_on_ending_signal(give_line_back_at_signal);
    const bool claimed = claimed_path[0] != '\0';
    char path[sizeof claimed_path];
    if (claimed) {
        std::memcpy(path, claimed_path, std::strlen(claimed_path) + 1);
    } else if (device_path_override != nullptr) {
        if (index != 0 ||
            std::snprintf(path, sizeof path, "%s", device_path_override) >= static_cast<int>(sizeof path)) {
            return driver_device_not_found;
        }
    } else if (!find_bridge_device(roots, index, path, sizeof path)) {
        return driver_device_not_found;
    }
    // A line given by its path is no line of /dev, which the lock files name.
    if (!lock_file_lets_us_open(path, device_path_override != nullptr ? nullptr : roots.locks)) {
        return driver_device_not_opened;
    }
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const int open_error = errno;
    if (fd < 0 || !isatty(fd) || !take_line_for_ourselves(fd)) {
        if (fd >= 0) {
            close(fd);
        }
        if (!claimed) {
            give_up_lock_file();
        }
        return fd < 0 && open_error == ENOENT ? driver_device_not_found : driver_device_not_opened;
    }
    line = TtyLine{fd, driver_timeout_default_ms, driver_timeout_default_ms, false, {}};
    request_low_latency();
    line_to_give_back.store(fd);
    std::memcpy(claimed_path, path, std::strlen(path) + 1);
    *handle = &line;
    return driver_ok;
}

DriverStatus driver_close(DriverHandle handle)
{
    TtyLine* l = line_of(handle);
    if (l == nullptr) {
        return driver_invalid_handle;
    }
    line_to_give_back.store(-1);
    release_low_latency();
    ioctl(l->fd, TIOCNXCL);
    close(l->fd);
    l->fd = -1;
    return driver_ok;
}

void driver_release_claim()
{
    give_up_lock_file();
    claimed_path[0] = '\0';
}

DriverStatus driver_read(DriverHandle handle, std::uint8_t* buffer, std::uint32_t n, std::uint32_t* received)
{
    *received = 0;
    TtyLine* l = line_of(handle);
    if (l == nullptr) {
        return driver_invalid_handle;
    }
    return move_bytes(l->fd, POLLIN, n, l->read_timeout_ms, received,
                      [&](std::uint32_t done) { return read(l->fd, buffer + done, n - done); });
}

DriverStatus driver_write(DriverHandle handle, const std::uint8_t* data, std::uint32_t n, std::uint32_t* written)
{
    *written = 0;
    TtyLine* l = line_of(handle);
    if (l == nullptr) {
        return driver_invalid_handle;
    }
    return move_bytes(l->fd, POLLOUT, n, l->write_timeout_ms, written,
                      [&](std::uint32_t done) { return write(l->fd, data + done, n - done); });
}

DriverStatus driver_reset_device(DriverHandle handle)
{
    TtyLine* l = line_of(handle);
    if (l == nullptr) {
        return driver_invalid_handle;
    }
    termios raw{};
    if (tcgetattr(l->fd, &raw) != 0) {
        return driver_io_error;
    }
    // Raw: every byte passes unchanged both ways; no echo, no translation, no signals,
    // no software flow control; receiver on, modem lines ignored.
    raw.c_iflag = 0;
    raw.c_oflag = 0;
    raw.c_lflag = 0;
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
    raw.c_cflag |= CS8 | CREAD | CLOCAL;
    std::memset(raw.c_cc, 0, sizeof raw.c_cc);
    raw.c_cc[VMIN] = 1;  // a read with nothing there says so (EAGAIN) rather than 0
    raw.c_cc[VTIME] = 0;
    const bool took = apply_and_check(l->fd, raw, [](const termios& wanted, const termios& now) {
        return now.c_iflag == wanted.c_iflag && now.c_oflag == wanted.c_oflag && now.c_lflag == wanted.c_lflag &&
               (now.c_cflag & (CSIZE | CREAD | CLOCAL)) == (CS8 | CREAD | CLOCAL);
    });
    return took ? driver_ok : driver_io_error;
}

DriverStatus driver_set_baud_rate(DriverHandle handle, std::uint32_t baud)
{
    TtyLine* l = line_of(handle);
    if (l == nullptr) {
        return driver_invalid_handle;
    }
    speed_t speed = 0;
    switch (baud) {
    case 9600:
        speed = B9600;
        break;
    case 19200:
        speed = B19200;
        break;
    case 38400:
        speed = B38400;
        break;
    case 57600:
        speed = B57600;
        break;
    case 115200:
        speed = B115200;
        break;
    case 230400:
        speed = B230400;
        break;
    case 460800:
        speed = B460800;
        break;
    case 921600:
        speed = B921600;
        break;
    case 1000000:
        speed = B1000000;
        break;
    case 1500000:
        speed = B1500000;
        break;
    case 2000000:
        speed = B2000000;
        break;
    case 3000000:
        speed = B3000000;
        break;
    default:
        return driver_invalid_parameter;
    }
    termios settings{};
    if (tcgetattr(l->fd, &settings) != 0 || cfsetispeed(&settings, speed) != 0 || cfsetospeed(&settings, speed) != 0) {
        return driver_io_error;
    }
    const bool took = apply_and_check(l->fd, settings, [](const termios& wanted, const termios& now) {
        return cfgetospeed(&now) == cfgetospeed(&wanted) && cfgetispeed(&now) == cfgetispeed(&wanted);
    });
    return took ? driver_ok : driver_io_error;
}

DriverStatus driver_set_data_characteristics(DriverHandle handle, std::uint8_t data_bits, std::uint8_t stop_bits,
                                             std::uint8_t parity)
{
    TtyLine* l = line_of(handle);
    if (l == nullptr) {
        return driver_invalid_handle;
    }
    tcflag_t size = 0;
    switch (data_bits) {
    case 7:
        size = CS7;
        break;
    case 8:
        size = CS8;
        break;
    default:
        return driver_invalid_parameter;
    }
    if (stop_bits > 2 || stop_bits == 1 || parity > 2) {  // 0: one stop bit, 2: two; parity 0 none, 1 odd, 2 even
        return driver_invalid_parameter;
    }
    termios settings{};
    if (tcgetattr(l->fd, &settings) != 0) {
        return driver_io_error;
    }
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD);
    settings.c_cflag |= size;
    settings.c_cflag |= stop_bits == 2 ? CSTOPB : 0u;
    settings.c_cflag |= parity == 0 ? 0u : (parity == 1 ? (PARENB | PARODD) : PARENB);
    const bool took = apply_and_check(l->fd, settings, [](const termios& wanted, const termios& now) {
        constexpr tcflag_t mask = CSIZE | CSTOPB | PARENB | PARODD;
        return (now.c_cflag & mask) == (wanted.c_cflag & mask);
    });
    return took ? driver_ok : driver_io_error;
}

DriverStatus driver_set_flow_control(DriverHandle handle, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff)
{
    TtyLine* l = line_of(handle);
    if (l == nullptr) {
        return driver_invalid_handle;
    }
    if (flow != driver_flow_none) {
        return driver_invalid_parameter;  // the updater runs its line without flow control
    }
    termios settings{};
    if (tcgetattr(l->fd, &settings) != 0) {
        return driver_io_error;
    }
    settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    settings.c_cc[VSTART] = static_cast<cc_t>(xon);
    settings.c_cc[VSTOP] = static_cast<cc_t>(xoff);
    const bool took = apply_and_check(l->fd, settings, [](const termios&, const termios& now) {
        return (now.c_cflag & CRTSCTS) == 0 && (now.c_iflag & (IXON | IXOFF | IXANY)) == 0;
    });
    return took ? driver_ok : driver_io_error;
}

DriverStatus driver_set_special_characters(DriverHandle handle, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t)
{
    // A tty has no event or error character to set.
    return line_of(handle) == nullptr ? driver_invalid_handle : driver_ok;
}

DriverStatus driver_set_timeouts(DriverHandle handle, std::uint32_t read_ms, std::uint32_t write_ms)
{
    TtyLine* l = line_of(handle);
    if (l == nullptr) {
        return driver_invalid_handle;
    }
    l->read_timeout_ms = read_ms;
    l->write_timeout_ms = write_ms;
    return driver_ok;
}

DriverStatus driver_purge(DriverHandle handle, std::uint32_t mask)
{
    TtyLine* l = line_of(handle);
    if (l == nullptr) {
        return driver_invalid_handle;
    }
    const bool rx = (mask & driver_purge_rx) != 0;
    const bool tx = (mask & driver_purge_tx) != 0;
    if (!rx && !tx) {
        return driver_ok;
    }
    return tcflush(l->fd, rx && tx ? TCIOFLUSH : (rx ? TCIFLUSH : TCOFLUSH)) == 0 ? driver_ok : driver_io_error;
}
