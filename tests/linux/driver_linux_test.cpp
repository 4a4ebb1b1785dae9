// SPDX-License-Identifier: MIT
// The bridge as a serial tty, against a real pseudo-terminal pair standing in for the
// device's line.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "flow/ending_signals.h"
#include "link/device_link.h"
#include "link/driver.h"
#include "link/driver_linux.h"
#include "tests/linux/pty.h"
#include "tests/support/lock_files.h"
#include "tests/support/reruns/stall_monitor.h"
#include "tests/support/setup_skip.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// CPU time of the calling thread, which makes the link's calls; watcher threads do not count.
double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

Bytes all_byte_values()
{
    Bytes bytes(256);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    return bytes;
}

// Reads n bytes from fd, waiting up to timeout_ms in all.
Bytes read_from(int fd, std::size_t n, int timeout_ms)
{
    Bytes got;
    const long long end = now_ms() + timeout_ms;
    while (got.size() < n && now_ms() < end) {
        pollfd watch{fd, POLLIN, 0};
        if (poll(&watch, 1, static_cast<int>(end - now_ms())) <= 0) {
            continue;
        }
        std::uint8_t buffer[1024];
        const ssize_t r = read(fd, buffer, std::min(sizeof buffer, n - got.size()));
        if (r <= 0) {
            break;
        }
        got.insert(got.end(), buffer, buffer + r);
    }
    return got;
}

void write_to(int fd, const Bytes& bytes)
{
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// The device's end of the line is the pty master; the updater opens the slave as its bridge.
struct TtyLineTest : ::testing::Test {
    int device = -1;
    std::string line_path;

    void SetUp() override
    {
        device = open_device_line(&line_path);
        ASSERT_GE(device, 0);
        use_bridge_device_path(line_path.c_str());
        reset_device_link();
        ASSERT_EQ(open_link(), driver_ok);
    }

    void TearDown() override
    {
        release_link();
        use_bridge_device_path(nullptr);
        if (device >= 0) {
            close(device);
        }
    }

    termios line_settings() const
    {
        termios settings{};
        tcgetattr(device, &settings);  // the master reports the line's (slave's) settings
        return settings;
    }
};

TEST_F(TtyLineTest, ConfiguresBothSpeedsAs8N1RawWithoutFlowControl)
{
    for (const auto& [baud, speed] : {std::pair{connect_baud, B1500000}, std::pair{bootloader_baud, B115200}}) {
        SCOPED_TRACE(baud);
        ASSERT_TRUE(configure_link(baud));
        const termios s = line_settings();
        EXPECT_EQ(cfgetospeed(&s), speed);
        EXPECT_EQ(cfgetispeed(&s), speed);
        EXPECT_EQ(s.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(s.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_NE(s.c_cflag & CREAD, 0u);
        EXPECT_NE(s.c_cflag & CLOCAL, 0u);
        EXPECT_EQ(s.c_iflag, 0u) << "input processing on: a byte or a break would not arrive as the line has it";
        EXPECT_EQ(s.c_oflag & OPOST, 0u);
        EXPECT_EQ(s.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
        // What the next program to open the line finds: no special character, and a read that
        // waits for its first byte and no longer.
        for (std::size_t i = 0; i < NCCS; ++i) {
            EXPECT_EQ(s.c_cc[i], i == VMIN ? 1 : 0) << "control character " << i;
        }
    }
}

// Every rate the driver takes is set on the line as its speed, both ways; a rate the line has
// no speed for is refused and changes nothing.
TEST_F(TtyLineTest, EachRateIsSetAsItsSpeedAndOthersAreRefused)
{
    const std::pair<std::uint32_t, speed_t> rates[] = {
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {921600, B921600},
        {1000000, B1000000}, {1500000, B1500000}, {2000000, B2000000}, {3000000, B3000000},
    };
    for (const auto& [baud, speed] : rates) {
        SCOPED_TRACE(baud);
        EXPECT_EQ(driver_set_baud_rate(device_link.handle, baud), driver_ok);
        const termios s = line_settings();
        EXPECT_EQ(cfgetospeed(&s), speed);
        EXPECT_EQ(cfgetispeed(&s), speed);
    }
    for (const std::uint32_t baud : {0u, 300u, 14400u, 115201u, 4000000u}) {
        SCOPED_TRACE(baud);
        EXPECT_EQ(driver_set_baud_rate(device_link.handle, baud), driver_invalid_parameter);
        const termios s = line_settings();
        EXPECT_EQ(cfgetospeed(&s), B3000000);
    }
}

// A line found with settings that another program left: two stop bits, odd parity, hardware
// flow control, the modem lines dropped at the last close, and the modem lines heeded.
// Configured, it has the opposite of each: dropped modem lines at the wake's close would reset
// a device that takes them for a reset. The reset alone already undoes them all, so that a
// configuration that stops after it (a speed the bridge refuses) leaves none of them on the
// line. (A pseudo terminal keeps its receiver on and parity off whatever it is told.)
TEST_F(TtyLineTest, ConfiguringUndoesWhatAnotherProgramLeft)
{
    close_link();
    const int other = open(line_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    constexpr tcflag_t set_by_other = CSTOPB | PARODD | CRTSCTS | HUPCL;
    constexpr tcflag_t cleared_by_other = CLOCAL;
    termios left{};
    ASSERT_EQ(tcgetattr(other, &left), 0);
    left.c_cflag = (left.c_cflag | set_by_other) & ~cleared_by_other;
    ASSERT_EQ(tcsetattr(other, TCSANOW, &left), 0);
    ASSERT_EQ(line_settings().c_cflag & (set_by_other | cleared_by_other), set_by_other);

    ASSERT_EQ(open_link(), driver_ok);
    ASSERT_EQ(driver_reset_device(device_link.handle), driver_ok);
    EXPECT_EQ(line_settings().c_cflag & (set_by_other | cleared_by_other), cleared_by_other) << "after the reset";
    ASSERT_TRUE(configure_link(bootloader_baud));
    EXPECT_EQ(line_settings().c_cflag & (set_by_other | cleared_by_other), cleared_by_other);
    close(other);
}

// No flow control, asked of a line that has both kinds on: neither is left, and the line's
// other input and control flags stay as they were. Flow control the driver cannot run is
// refused.
TEST_F(TtyLineTest, NoFlowControlClearsBothKindsAndNothingElse)
{
    const int other = open(line_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    termios left{};
    ASSERT_EQ(tcgetattr(other, &left), 0);
    left.c_cflag |= CRTSCTS;
    left.c_iflag |= IXON | IXOFF | IXANY | ICRNL;
    ASSERT_EQ(tcsetattr(other, TCSANOW, &left), 0);
    const termios before = line_settings();

    constexpr std::uint16_t some_flow_control = 0x0100;  // any kind but none
    EXPECT_EQ(driver_set_flow_control(device_link.handle, some_flow_control, 0x11, 0x13), driver_invalid_parameter);
    EXPECT_EQ(driver_set_flow_control(device_link.handle, driver_flow_none, 0x11, 0x13), driver_ok);
    const termios after = line_settings();
    EXPECT_EQ(after.c_cflag, before.c_cflag & ~static_cast<tcflag_t>(CRTSCTS));
    EXPECT_EQ(after.c_iflag, before.c_iflag & ~static_cast<tcflag_t>(IXON | IXOFF | IXANY));
    close(other);
}

// Data characteristics the line takes are set as asked, from whatever the line had, and
// change nothing else; each is read back after it is made, so one the line does not take is a
// failure, not a line left as it was. A pseudo terminal keeps two stop bits but always has 8
// data bits and no parity (it keeps PARODD, which means nothing without PARENB), as a bridge
// may refuse what its chip cannot do. Values the driver has no setting for (1.5 stop bits,
// mark parity) are refused before anything is set.
TEST_F(TtyLineTest, DataCharacteristicsAreSetAsAskedOrFail)
{
    struct Row {
        const char* name;
        std::uint8_t data_bits, stop_bits, parity;
        DriverStatus expected;
        tcflag_t framing_after;  // the line's CSIZE, CSTOPB, PARENB and PARODD once set
    };
    const Row rows[] = {
        {"8N2", driver_bits_8, 2, driver_parity_none, driver_ok, CS8 | CSTOPB},
        {"8N1", driver_bits_8, driver_stop_bits_1, driver_parity_none, driver_ok, CS8},
        {"7N1", 7, driver_stop_bits_1, driver_parity_none, driver_io_error, CS8},
        {"8O1", driver_bits_8, driver_stop_bits_1, 1, driver_io_error, CS8 | PARODD},
        {"8E1", driver_bits_8, driver_stop_bits_1, 2, driver_io_error, CS8},
        {"1.5 stop bits", driver_bits_8, 1, driver_parity_none, driver_invalid_parameter, CS8},
        {"3 stop bits", driver_bits_8, 3, driver_parity_none, driver_invalid_parameter, CS8},
        {"mark parity", driver_bits_8, driver_stop_bits_1, 3, driver_invalid_parameter, CS8},
    };
    constexpr tcflag_t framing = CSIZE | CSTOPB | PARENB | PARODD;
    ASSERT_TRUE(configure_link(bootloader_baud));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const termios before = line_settings();
        EXPECT_EQ(driver_set_data_characteristics(device_link.handle, row.data_bits, row.stop_bits, row.parity),
                  row.expected);
        const termios after = line_settings();
        EXPECT_EQ(after.c_cflag & framing, row.framing_after);
        EXPECT_EQ(after.c_cflag & ~framing, before.c_cflag & ~framing) << "other control flags or the speed changed";
    }
}

// A line that does not take a setting: root has locked one of its flags (TIOCSLCKTRMIOS) with
// the flag on, as a serial driver that keeps some setting of its own would. The call that asks
// for it off reads the line back and fails, so that the run ends rather than talking on a line
// set otherwise than it asked.
TEST_F(TtyLineTest, ASettingTheLineDoesNotTakeFailsItsCall)
{
    struct Row {
        const char* name;
        tcflag_t termios::*flags;
        tcflag_t held_on;
        DriverStatus (*call)(DriverHandle);
    };
    const auto reset = [](DriverHandle h) { return driver_reset_device(h); };
    const auto eight_n_one = [](DriverHandle h) {
        return driver_set_data_characteristics(h, driver_bits_8, driver_stop_bits_1, driver_parity_none);
    };
    const auto no_flow_control = [](DriverHandle h) { return driver_set_flow_control(h, driver_flow_none, 0, 0); };
    const Row rows[] = {
        {"reset, an input flag", &termios::c_iflag, ICRNL, reset},
        {"reset, an output flag", &termios::c_oflag, OPOST, reset},
        {"reset, a local flag", &termios::c_lflag, ECHO, reset},
        {"8N1, two stop bits", &termios::c_cflag, CSTOPB, eight_n_one},
        {"no flow control, hardware flow control", &termios::c_cflag, CRTSCTS, no_flow_control},
        {"no flow control, XON", &termios::c_iflag, IXON, no_flow_control},
        {"no flow control, XOFF", &termios::c_iflag, IXOFF, no_flow_control},
        {"no flow control, any key restarts output", &termios::c_iflag, IXANY, no_flow_control},
    };
    ASSERT_TRUE(configure_link(bootloader_baud));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        termios settings = line_settings();
        settings.*row.flags |= row.held_on;
        ASSERT_EQ(tcsetattr(device, TCSANOW, &settings), 0);  // the master sets the line's settings
        termios locked{};
        locked.*row.flags = row.held_on;
        if (ioctl(device, TIOCSLCKTRMIOS, &locked) != 0) {
            SKIP_FOR_LACK_OF_SET_UP() << "needs root (CAP_SYS_ADMIN) to lock a line's settings";
        }
        EXPECT_EQ(row.call(device_link.handle), driver_io_error);
        EXPECT_EQ(line_settings().*row.flags & row.held_on, row.held_on) << "the lock did not hold the flag";
        const termios unlocked{};
        ASSERT_EQ(ioctl(device, TIOCSLCKTRMIOS, &unlocked), 0);
        ASSERT_TRUE(configure_link(bootloader_baud));
    }
}

TEST_F(TtyLineTest, EveryByteValuePassesUnchangedBothWays)
{
    ASSERT_TRUE(configure_link(bootloader_baud));
    const Bytes bytes = all_byte_values();
    std::uint32_t written = 0;
    EXPECT_EQ(link_write(bytes.data(), 256, &written), driver_ok);
    EXPECT_EQ(written, 256u);
    EXPECT_EQ(read_from(device, 256, 2000), bytes);

    write_to(device, bytes);
    Bytes got(256);
    std::uint32_t received = 0;
    EXPECT_EQ(link_read(got.data(), 256, &received), driver_ok);
    EXPECT_EQ(received, 256u);
    EXPECT_EQ(got, bytes);
}

// The second part comes with more than the read asks for: the read takes only what it asks
// for, and the rest waits for the next read.
TEST_F(TtyLineTest, OneReadGathersAReplyThatArrivesInTwoParts)
{
    ASSERT_TRUE(configure_link(bootloader_baud));
    const Bytes reply = all_byte_values();
    const Bytes more{0xA1, 0xA2, 0xA3};
    std::thread device_side([&] {
        write_to(device, Bytes(reply.begin(), reply.begin() + 100));
        usleep(80'000);
        Bytes rest(reply.begin() + 100, reply.end());
        rest.insert(rest.end(), more.begin(), more.end());
        write_to(device, rest);
    });
    Bytes got(256 + 16, 0xEE);
    std::uint32_t received = 0;
    EXPECT_EQ(link_read(got.data(), 256, &received), driver_ok);
    device_side.join();
    EXPECT_EQ(received, 256u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 256), reply);
    EXPECT_EQ(Bytes(got.begin() + 256, got.end()), Bytes(16, 0xEE)) << "the read wrote past what it asked for";
    Bytes next(3);
    EXPECT_EQ(link_read(next.data(), 3, &received), driver_ok);
    EXPECT_EQ(next, more);
}

// A write larger than the line takes at once goes in parts as the other end reads: each part
// goes on where the last one ended, and nothing more than the write's bytes reaches the line.
TEST_F(TtyLineTest, WriteThatTheLineTakesInPartsArrivesWhole)
{
    ASSERT_TRUE(configure_link(bootloader_baud));
    ASSERT_EQ(driver_set_timeouts(device_link.handle, 300, 5000), driver_ok);
    Bytes data;
    for (int i = 0; i < 1024; ++i) {
        const Bytes values = all_byte_values();
        data.insert(data.end(), values.begin(), values.end());
        data.push_back(static_cast<std::uint8_t>(i));  // 257 bytes a round, so no part repeats another
    }
    Bytes arrived;
    std::thread device_side([&] {
        arrived = read_from(device, data.size(), 5000);
        const Bytes after = read_from(device, 1, 200);
        arrived.insert(arrived.end(), after.begin(), after.end());
    });
    std::uint32_t written = 0;
    EXPECT_EQ(link_write(data.data(), static_cast<std::uint32_t>(data.size()), &written), driver_ok);
    device_side.join();
    EXPECT_EQ(written, data.size());
    EXPECT_EQ(arrived.size(), data.size());
    EXPECT_TRUE(arrived == data) << "the line received other bytes than the write's";
}

void interrupt_only(int) {}

// Also when a signal that the process survives cuts the wait short: the wait goes on.
TEST_F(TtyLineTest, ReadOnASilentLineReturnsAfterItsTimeoutWithoutSpinning)
{
    ASSERT_TRUE(configure_link(bootloader_baud));
    struct sigaction interrupting {};
    interrupting.sa_handler = interrupt_only;  // without SA_RESTART: the wait ends with EINTR
    struct sigaction found {};
    ASSERT_EQ(sigaction(SIGUSR1, &interrupting, &found), 0);
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "a signal 100 ms into the wait" : "no signal");
        std::uint8_t byte = 0;
        std::uint32_t received = 0;
        const StallMonitor stalls;
        const pthread_t reader = pthread_self();
        std::thread signalling([&] {
            if (interrupted) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                pthread_kill(reader, SIGUSR1);
            }
        });
        const long long start = now_ms();
        const double cpu_start = cpu_seconds();
        EXPECT_EQ(link_read(&byte, 1, &received), driver_ok);
        const long long took = now_ms() - start;
        const double cpu = cpu_seconds() - cpu_start;
        signalling.join();
        EXPECT_EQ(received, 0u);
        EXPECT_GE(took, 299);
        EXPECT_LE(took, 700 + stalls.worst_ms());
        EXPECT_LT(cpu, 0.02) << "seconds of CPU while waiting";
    }
    sigaction(SIGUSR1, &found, nullptr);
}

// A wait whose poll fails, as it does once the process may hold no descriptor (its limit
// lowered to 0 from outside, as prlimit does): the read and the write fail after their timeout,
// without spinning. In a child, where the limit is the child's alone and a call that went round
// for ever can be ended.
TEST_F(TtyLineTest, CallsWhosePollFailsFailAfterTheirTimeoutWithoutSpinning)
{
    ASSERT_TRUE(configure_link(bootloader_baud));
    const Bytes lots(1 << 20, 0x55);  // far more than the line buffers while nobody reads
    TerminalChild caller;
    caller.pid = fork();
    if (caller.pid == 0) {
        rlimit none{};
        getrlimit(RLIMIT_NOFILE, &none);
        none.rlim_cur = 0;
        if (setrlimit(RLIMIT_NOFILE, &none) != 0) {
            _exit(2);
        }
        std::uint8_t byte = 0;
        std::uint32_t moved = 0;
        const long long start = now_ms();
        const double cpu_start = cpu_seconds();
        const bool read_failed = link_read(&byte, 1, &moved) != driver_ok && moved == 0;
        const bool write_failed = link_write(lots.data(), static_cast<std::uint32_t>(lots.size()), &moved) != driver_ok;
        const bool took_their_timeouts = now_ms() - start >= 2 * (static_cast<long long>(line_timeout_ms) - 1);
        const bool spun = cpu_seconds() - cpu_start >= 0.05;
        _exit(read_failed && write_failed && took_their_timeouts && !spun ? 0 : 1);
    }
    ASSERT_GT(caller.pid, 0);
    int status = 0;
    const bool ended = wait_for_exit(caller, 10'000, &status);
    stop(caller);
    ASSERT_TRUE(ended) << "the calls did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the calls did not fail after their timeout without spinning (exit status " << WEXITSTATUS(status) << ")";
}

TEST_F(TtyLineTest, WriteThatIsNotTakenReturnsAfterItsTimeout)
{
    ASSERT_TRUE(configure_link(bootloader_baud));
    const Bytes lots(1 << 20, 0x55);  // far more than the line buffers while nobody reads
    std::uint32_t written = 0;
    const StallMonitor stalls;
    const long long start = now_ms();
    EXPECT_EQ(link_write(lots.data(), static_cast<std::uint32_t>(lots.size()), &written), driver_ok);
    const long long took = now_ms() - start;
    EXPECT_LT(written, lots.size());
    EXPECT_GE(took, 299);
    EXPECT_LE(took, 700 + stalls.worst_ms());
}

// A purge drops what has arrived from the device when asked to (rx, or both), and what waits
// to go out to it when asked to (tx, or both), and keeps each otherwise. What waits to go out
// here: writes that the device's end has not read, beyond what its own input holds.
TEST_F(TtyLineTest, PurgeDropsWhatItIsAskedToAndKeepsTheRest)
{
    struct Row {
        const char* name;
        std::uint32_t mask;
        bool drops_arrived;
        bool drops_waiting;
    };
    const Row rows[] = {
        {"both", driver_purge_rx | driver_purge_tx, true, true},
        {"rx", driver_purge_rx, true, false},
        {"tx", driver_purge_tx, false, true},
        {"neither", 0, false, false},
    };
    ASSERT_TRUE(configure_link(bootloader_baud));
    ASSERT_EQ(driver_set_timeouts(device_link.handle, line_timeout_ms, 50), driver_ok);
    const Bytes lots(1 << 20, 0x55);  // far more than the line buffers while nobody reads
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes arrived{1, 2, 3};
        write_to(device, arrived);
        std::uint32_t waiting = 0;
        EXPECT_EQ(link_write(lots.data(), static_cast<std::uint32_t>(lots.size()), &waiting), driver_ok);
        usleep(20'000);
        EXPECT_EQ(driver_purge(device_link.handle, row.mask), driver_ok);
        const std::size_t sent = read_from(device, waiting, 1000).size();
        if (row.drops_waiting) {
            EXPECT_LT(sent, waiting);
        } else {
            EXPECT_EQ(sent, waiting);
        }
        Bytes got(3);
        std::uint32_t received = 0;
        EXPECT_EQ(link_read(got.data(), 3, &received), driver_ok);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + received), row.drops_arrived ? Bytes{} : arrived);
    }
}

// The two ways a line hangs up: its other end closes, or the kernel hangs it up, as when the
// bridge is unplugged. Either way reads find the end of the file and writes fail with EIO.
// The link has just waited for bytes that did not come, as for an echo.
enum class HangUp { other_end_closes, kernel_hangs_it_up };

class TtyLineHangingUp : public TtyLineTest, public testing::WithParamInterface<HangUp> {};

TEST_P(TtyLineHangingUp, FailsItsCallsWithoutSpinning)
{
    ASSERT_TRUE(configure_link(bootloader_baud));
    std::uint8_t got[4] = {};
    std::uint32_t moved = 0;
    ASSERT_EQ(driver_set_timeouts(device_link.handle, 10, 10), driver_ok);
    ASSERT_EQ(link_read(got, 4, &moved), driver_ok);
    ASSERT_EQ(moved, 0u);
    if (GetParam() == HangUp::other_end_closes) {
        close(device);
        device = -1;
    } else {
        const int other = open(line_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(other, 0);
        ASSERT_EQ(ioctl(other, TIOCVHANGUP), 0);
        close(other);
    }
    // Whatever errno an earlier call of the process left, EINTR too: a read that finds the end
    // of the file is no interrupted call to make again. In a child, where a read that went
    // round for ever can be ended.
    TerminalChild reader;
    reader.pid = fork();
    if (reader.pid == 0) {
        errno = EINTR;
        const DriverStatus status = link_read(got, 4, &moved);
        _exit(status != driver_ok && moved == 0 ? 0 : 1);
    }
    ASSERT_GT(reader.pid, 0);
    int status = 0;
    const bool ended = wait_for_exit(reader, 5000, &status);
    stop(reader);
    ASSERT_TRUE(ended) << "a read called with errno EINTR did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a read called with errno EINTR did not fail";
    // Each failing call takes its timeout, so that a wait polling a dead line sleeps rather
    // than spins, and no more than the time the machine may have stood still: the link's
    // 300 ms, and a timeout longer than a second, which crosses a second of the clock
    // whatever the time it starts.
    for (const std::uint32_t timeout_ms : {line_timeout_ms, 1100u}) {
        SCOPED_TRACE(timeout_ms);
        ASSERT_EQ(driver_set_timeouts(device_link.handle, timeout_ms, timeout_ms), driver_ok);
        const double cpu_start = cpu_seconds();
        const StallMonitor stalls;
        long long start = now_ms();
        EXPECT_NE(link_read(got, 4, &moved), driver_ok);
        EXPECT_EQ(moved, 0u);
        EXPECT_GE(now_ms() - start, timeout_ms - 1);
        EXPECT_LE(now_ms() - start, timeout_ms + 200 + stalls.worst_ms());
        start = now_ms();
        EXPECT_NE(link_write(got, 4, &moved), driver_ok);
        EXPECT_GE(now_ms() - start, timeout_ms - 1);
        EXPECT_LE(now_ms() - start, timeout_ms + 200 + stalls.worst_ms());
        EXPECT_LT(cpu_seconds() - cpu_start, 0.02);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, TtyLineHangingUp, testing::Values(HangUp::other_end_closes, HangUp::kernel_hangs_it_up),
                         [](const testing::TestParamInfo<HangUp>& param_info) {
                             return param_info.param == HangUp::other_end_closes ? "OtherEndCloses" : "KernelHangsItUp";
                         });

// Whether a second open of the line could take its lock now.
bool lock_is_free(const std::string& path)
{
    const int other = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    const bool free = other >= 0 && flock(other, LOCK_EX | LOCK_NB) == 0;
    if (other >= 0) {
        close(other);
    }
    return free;
}

int exclusive_mode(int fd)
{
    int exclusive = -1;
    return ioctl(fd, TIOCGEXCL, &exclusive) == 0 ? exclusive : -1;
}

// Exclusive mode of the line itself (the master has a mode of its own); a line that
// refuses the open is in it too, since only root may open a line in exclusive mode.
int line_exclusive_mode(const std::string& path)
{
    const int other = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (other < 0) {
        return errno == EBUSY ? 1 : -1;
    }
    const int exclusive = exclusive_mode(other);
    close(other);
    return exclusive;
}

TEST_F(TtyLineTest, HoldsTheLineForItselfUntilItClosesIt)
{
    EXPECT_FALSE(lock_is_free(line_path)) << "another updater could take the line";
    EXPECT_EQ(line_exclusive_mode(line_path), 1);
    close_link();
    EXPECT_TRUE(lock_is_free(line_path));
    EXPECT_EQ(line_exclusive_mode(line_path), 0);
}

// Once the line is closed, a signal from outside has no line to give back: the terminal
// (descriptor 0) and another line that now has the closed line's descriptor number keep their
// exclusive mode.
TEST(TtyDevices, SignalAfterTheCloseGivesNothingBack)
{
    std::string line_path;
    std::string other_path;
    const int device = open_device_line(&line_path);
    const int other_device = open_device_line(&other_path);
    ASSERT_GE(device, 0);
    ASSERT_GE(other_device, 0);
    TerminalChild child = start_in_terminal([&] {
        const int free_number = dup(0);  // the lowest free descriptor number: the line's
        close(free_number);
        use_bridge_device_path(line_path.c_str());
        catch_ending_signals();
        DriverHandle handle = nullptr;
        if (driver_open(0, &handle) != driver_ok || driver_close(handle) != driver_ok) {
            return 2;
        }
        if (open(other_path.c_str(), O_RDWR | O_NOCTTY) != free_number) {
            return 3;
        }
        std::printf("ready;");
        std::fflush(stdout);
        pause();
        return 4;
    });
    ASSERT_NE(read_screen(child, "ready;", 5000).find("ready;"), std::string::npos);
    const int terminal = open(ptsname(child.master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const int other = open(other_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_GE(other, 0);
    ASSERT_EQ(ioctl(terminal, TIOCEXCL), 0);
    ASSERT_EQ(ioctl(other, TIOCEXCL), 0);
    kill(child.pid, SIGTERM);
    int status = 0;
    ASSERT_TRUE(wait_for_exit(child, 3000, &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(exclusive_mode(terminal), 1) << "the terminal's exclusive mode taken away";
    EXPECT_EQ(exclusive_mode(other), 1) << "the exclusive mode of the line at the closed line's number taken away";
    ioctl(terminal, TIOCNXCL);
    ioctl(other, TIOCNXCL);
    close(terminal);
    close(other);
    stop(child);
    close(other_device);
    close(device);
}

// The reopen after the wake opens the line that the run's first open claimed, where a search
// would now find another; once the claim is given up, the next open looks anew.
TEST_F(TtyLineTest, ReopenOpensTheClaimedLineUntilTheClaimIsGivenUp)
{
    std::string other_path;
    const int other_device = open_device_line(&other_path);
    ASSERT_GE(other_device, 0);
    const Bytes frame{0x5A, 0x5A, 0x63};
    std::uint32_t written = 0;

    close_link();
    use_bridge_device_path(other_path.c_str());
    ASSERT_EQ(open_link(), driver_ok);
    ASSERT_TRUE(configure_link(bootloader_baud));
    ASSERT_EQ(link_write(frame.data(), 3, &written), driver_ok);
    EXPECT_EQ(read_from(device, 3, 1000), frame) << "the reopen took another line";
    EXPECT_TRUE(read_from(other_device, 1, 100).empty());

    release_link();
    ASSERT_EQ(open_link(), driver_ok);
    ASSERT_TRUE(configure_link(bootloader_baud));
    ASSERT_EQ(link_write(frame.data(), 3, &written), driver_ok);
    EXPECT_EQ(read_from(other_device, 3, 1000), frame);
    release_link();
    close(other_device);
}

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc)) && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

// A line that another process holds, with our lock or with exclusive mode alone (as a
// terminal program does), is in use: the open is refused, and the line keeps its settings,
// its holder's lock and exclusive mode, and receives nothing.
TEST(TtyLineInUse, IsRefusedAndLeftExactlyAsFound)
{
    for (const bool by_lock : {true, false}) {
        SCOPED_TRACE(by_lock ? "locked by another updater" : "in exclusive mode");
        std::string line_path;
        const int device = open_device_line(&line_path);
        ASSERT_GE(device, 0);
        const int holder = open(line_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(by_lock ? flock(holder, LOCK_EX | LOCK_NB) : ioctl(holder, TIOCEXCL), 0);
        termios before{};
        ASSERT_EQ(tcgetattr(device, &before), 0);

        use_bridge_device_path(line_path.c_str());
        reset_device_link();
        EXPECT_EQ(open_link(), driver_device_not_opened);
        release_link();
        use_bridge_device_path(nullptr);

        termios after{};
        ASSERT_EQ(tcgetattr(device, &after), 0);
        EXPECT_TRUE(same_settings(before, after)) << "the line's settings were changed";
        EXPECT_EQ(exclusive_mode(holder), by_lock ? 0 : 1) << "the holder's exclusive mode was changed";
        EXPECT_EQ(lock_is_free(line_path), !by_lock);
        EXPECT_TRUE(read_from(device, 1, 100).empty()) << "bytes were sent on the line";
        close(holder);
        close(device);
    }
}

// The lock file of the line, in a /dev and lock directory of the test's own: the device's
// line is /dev/ttyUSB0 there, a symlink to a pseudo-terminal.
struct LockFileTest : ::testing::Test {
    int device = -1;
    std::string line_path;
    std::string root;
    std::string devices;
    std::string locks;
    std::string lock;

    void SetUp() override
    {
        device = open_device_line(&line_path);
        ASSERT_GE(device, 0);
        char directory[] = "/tmp/veltrik-lock-file-XXXXXX";
        ASSERT_NE(mkdtemp(directory), nullptr);
        root = directory;
        devices = root + "/dev";
        locks = root + "/lock";
        lock = locks + "/LCK..ttyUSB0";
        ASSERT_EQ(mkdir(devices.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(locks.c_str(), 01777), 0);
        ASSERT_EQ(symlink(line_path.c_str(), (devices + "/ttyUSB0").c_str()), 0);
        use_bridge_roots(BridgeRoots{devices.c_str(), "/nonexistent-sysfs", locks.c_str()});
        reset_device_link();
    }

    void TearDown() override
    {
        release_link();
        use_bridge_roots(system_bridge_roots);
        close(device);
        std::filesystem::remove_all(root);
    }
};

// Taken at the first open, the file stays through the wake's close and reopen, and goes when
// the claim is given up.
TEST_F(LockFileTest, IsHeldFromTheFirstOpenUntilTheClaimIsGivenUp)
{
    ASSERT_EQ(open_link(), driver_ok);
    EXPECT_EQ(file_text(lock), lock_file_text(getpid()));
    close_link();
    EXPECT_EQ(file_text(lock), lock_file_text(getpid())) << "the line is free for others between close and reopen";
    ASSERT_EQ(open_link(), driver_ok);
    EXPECT_EQ(file_text(lock), lock_file_text(getpid()));
    release_link();
    EXPECT_EQ(access(lock.c_str(), F_OK), -1) << "the lock file outlived the claim";
}

// A live process's lock file keeps the line: not opened, nothing sent, the file as it was.
TEST_F(LockFileTest, LineOfALiveHolderIsNotOpened)
{
    const std::string held = lock_file_text(getppid());
    {
        const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, held.data(), held.size()), static_cast<ssize_t>(held.size()));
        close(fd);
    }
    termios before{};
    ASSERT_EQ(tcgetattr(device, &before), 0);
    EXPECT_EQ(open_link(), driver_device_not_opened);
    EXPECT_EQ(file_text(lock), held);
    termios after{};
    ASSERT_EQ(tcgetattr(device, &after), 0);
    EXPECT_TRUE(same_settings(before, after)) << "the line's settings were changed";
}

// An open that fails after the lock file was taken (the line held by another updater's
// flock) leaves no lock file behind.
TEST_F(LockFileTest, OpenThatFailsLeavesNoLockFile)
{
    const int holder = open(line_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(open_link(), driver_device_not_opened);
    EXPECT_EQ(access(lock.c_str(), F_OK), -1);
    close(holder);
}

// Without a lock directory there is no file of our own, and the line is used all the same.
TEST_F(LockFileTest, WithoutALockDirectoryTheLineIsUsedAllTheSame)
{
    const std::string missing = root + "/no-lock-directory";
    use_bridge_roots(BridgeRoots{devices.c_str(), "/nonexistent-sysfs", missing.c_str()});
    ASSERT_EQ(open_link(), driver_ok);
    close_link();
    ASSERT_EQ(open_link(), driver_ok);
}

// A path that is no terminal is a line that cannot be opened, not a missing one, whatever an
// earlier call left in errno; the descriptor its open took is closed again, descriptor 0 too
// (an updater started with standard input closed).
TEST(TtyDevices, OpenFailsWhenThePathIsNoTerminal)
{
    const int standard_input = dup(0);
    close(0);
    use_bridge_device_path("/dev/null");
    DriverHandle handle = nullptr;
    errno = ENOENT;  // as a search that looked for files that are not there leaves it
    EXPECT_EQ(driver_open(0, &handle), driver_device_not_opened);
    EXPECT_EQ(fcntl(0, F_GETFD), -1) << "the refused open kept descriptor 0";
    if (standard_input >= 0) {
        dup2(standard_input, 0);
        close(standard_input);
    }
    use_bridge_device_path("/nonexistent/ttyUSB0");
    EXPECT_EQ(driver_open(0, &handle), driver_device_not_found);
    use_bridge_device_path(nullptr);
}

// A line given by its path (the demo's) is opened by that path whole: one of 511 characters
// is, one character longer is refused as no line, even where the path cut to 511 characters
// names a line too.
TEST(TtyDevices, LineGivenByAPathTooLongIsRefusedNotCutShort)
{
    std::string line_path;
    const int device = open_device_line(&line_path);
    ASSERT_GE(device, 0);
    char directory[] = "/tmp/veltrik-long-path-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    constexpr std::size_t longest = 511;
    std::string folder = directory;
    while (longest - folder.size() - 1 > 255) {
        folder += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    }
    const std::string fits = folder + "/" + std::string(longest - folder.size() - 1, 'l');
    const std::string too_long = fits + "l";
    ASSERT_EQ(fits.size(), longest);
    ASSERT_EQ(symlink(line_path.c_str(), fits.c_str()), 0);
    ASSERT_EQ(symlink(line_path.c_str(), too_long.c_str()), 0);

    DriverHandle handle = nullptr;
    use_bridge_device_path(fits.c_str());
    EXPECT_EQ(driver_open(0, &handle), driver_ok);
    if (handle != nullptr) {
        driver_close(handle);
    }
    driver_release_claim();
    use_bridge_device_path(too_long.c_str());
    EXPECT_EQ(driver_open(0, &handle), driver_device_not_found);
    EXPECT_EQ(handle, nullptr);
    if (handle != nullptr) {
        driver_close(handle);
    }
    driver_release_claim();
    use_bridge_device_path(nullptr);
    close(device);
    std::filesystem::remove_all(directory);
}

// Every call on a handle that names no open line is refused as an invalid handle.
void expect_every_call_refused(DriverHandle handle)
{
    std::uint8_t bytes[4] = {};
    std::uint32_t moved = 0;
    const DriverStatus read_status = driver_read(handle, bytes, 4, &moved);
    EXPECT_EQ(read_status, driver_invalid_handle);
    EXPECT_NE(read_status, driver_ok) << "a refused call reads as a success";
    EXPECT_EQ(driver_write(handle, bytes, 4, &moved), driver_invalid_handle);
    EXPECT_EQ(driver_reset_device(handle), driver_invalid_handle);
    EXPECT_EQ(driver_set_baud_rate(handle, 115200), driver_invalid_handle);
    EXPECT_EQ(driver_set_data_characteristics(handle, driver_bits_8, driver_stop_bits_1, driver_parity_none),
              driver_invalid_handle);
    EXPECT_EQ(driver_set_flow_control(handle, driver_flow_none, 0, 0), driver_invalid_handle);
    EXPECT_EQ(driver_set_special_characters(handle, 0, 0, 0, 0), driver_invalid_handle);
    EXPECT_EQ(driver_set_timeouts(handle, 300, 300), driver_invalid_handle);
    EXPECT_EQ(driver_purge(handle, driver_purge_rx | driver_purge_tx), driver_invalid_handle);
    EXPECT_EQ(driver_close(handle), driver_invalid_handle);
}

// Handles that name no open line: none; the updater's own once it has closed the line; and,
// while a line is open, a handle that is not the line's (it looks like a line whose descriptor
// is -1 and whose timeouts are 0).
TEST(TtyDevices, EveryCallOnAHandleThatNamesNoOpenLineIsRefused)
{
    expect_every_call_refused(nullptr);

    std::string line_path;
    const int device = open_device_line(&line_path);
    ASSERT_GE(device, 0);
    use_bridge_device_path(line_path.c_str());
    DriverHandle line = nullptr;
    ASSERT_EQ(driver_open(0, &line), driver_ok);
    ASSERT_EQ(driver_close(line), driver_ok);
    {
        SCOPED_TRACE("the line's handle after its close");
        expect_every_call_refused(line);
    }

    ASSERT_EQ(driver_open(0, &line), driver_ok);
    alignas(std::max_align_t) std::uint8_t not_a_line[256] = {};
    std::memset(not_a_line, 0xFF, sizeof(int));
    {
        SCOPED_TRACE("another handle while the line is open");
        expect_every_call_refused(not_a_line);
    }
    EXPECT_EQ(driver_close(line), driver_ok);
    driver_release_claim();
    use_bridge_device_path(nullptr);
    close(device);
}

}  // namespace
