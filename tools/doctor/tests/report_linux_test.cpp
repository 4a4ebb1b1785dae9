// SPDX-License-Identifier: MIT
// The report's reasoning on Linux, over a tree of its own for each case: /dev, sysfs, /proc,
// the lock directory, /etc and a working directory with the update file. The lines are links
// to pseudo-terminals of the test's own, so that stat finds character devices there whose
// mode the test may set; the report never opens them. Each case checks the verdict line and
// the exit status.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/lock_files.h"
#include "tools/doctor/line_report_linux.h"
#include "tools/doctor/verdict.h"

namespace {

namespace fs = std::filesystem;

// A line in the fake /dev: ttyUSB<number>, a link to a pseudo-terminal, with the kernel
// driver that sysfs names for its device number ("" for none).
struct FakeLine {
    // number gives the node's name ttyUSB<number>; driver "" creates no driver link in sysfs.
    int number;
    const char* driver;
};

// damaged changes only the last byte of the good file.
enum class FileKind { none, damaged, good };
// in_group puts the line's group in the session; not_in_group leaves it out of both the session
// and /etc/group; listed_not_in_session lists operator in /etc/group but leaves the session
// without it.
enum class Session { in_group, not_in_group, listed_not_in_session };
enum class Holding { none, flock, live_lock_file, stale_lock_file, open_without_lock, probed_by_modem_manager };

struct ReportCase {
    const char* name;
    std::vector<FakeLine> lines;
    bool bridge_maker_device_without_line;
    Session session;
    Holding holding;
    FileKind file;
    std::string verdict;  // with $ROOT for the case's tree and $PID for the holder's PID
    int exit_status;
    std::string shows;  // a row the report must show too, same placeholders; empty: none
};

// Each case differs from bridge_free mostly in the one thing it names. Besides $ROOT and $PID, the
// texts use $MODE for the line's mode row and $NUMBERS<i> for line i's device number, both filled
// by expected().
const ReportCase report_cases[] = {
    {"another_adapter_first",
     {{0, "ch341"}, {1, "ftdi_sio"}},
     false,
     Session::in_group,
     Holding::none,
     FileKind::good,
     "would update through $ROOT/dev/ttyUSB1",
     0,
     "  $ROOT/dev/ttyUSB0  $NUMBERS0  driver ch341: another maker's adapter, passed over\n"
     "  $ROOT/dev/ttyUSB1  $NUMBERS1  driver ftdi_sio: the bridge, which veltrik-update takes\n"},
    {"bridge_free",
     {{0, "ftdi_sio"}},
     false,
     Session::in_group,
     Holding::none,
     FileKind::good,
     "would update through $ROOT/dev/ttyUSB0",
     0,
     "  access: $MODE; you (operator) may open it, as a member of its group\n"},
    {"held_by_flock",
     {{0, "ftdi_sio"}},
     false,
     Session::in_group,
     Holding::flock,
     FileKind::good,
     "would show Device not found!: $ROOT/dev/ttyUSB0 is held by minicom (PID $PID) with a flock lock",
     1,
     "  flock: held by minicom (PID $PID)\n"},
    {"held_by_a_live_lock_file",
     {{0, "ftdi_sio"}},
     false,
     Session::in_group,
     Holding::live_lock_file,
     FileKind::good,
     "would show Device not found!: $ROOT/dev/ttyUSB0 is held by minicom (PID $PID) with the lock file "
     "$ROOT/lock/LCK..ttyUSB0",
     1,
     "  lock file $ROOT/lock/LCK..ttyUSB0: PID $PID, minicom, running: the line is in use\n"},
    {"stale_lock_file_does_not_stop_it",
     {{0, "ftdi_sio"}},
     false,
     Session::in_group,
     Holding::stale_lock_file,
     FileKind::good,
     "would update through $ROOT/dev/ttyUSB0",
     0,
     "  lock file $ROOT/lock/LCK..ttyUSB0: PID $PID, which is not running: stale, veltrik-update takes it over\n"},
    {"open_without_a_lock_is_a_warning",
     {{0, "ftdi_sio"}},
     false,
     Session::in_group,
     Holding::open_without_lock,
     FileKind::good,
     "would update through $ROOT/dev/ttyUSB0, but cat (PID $PID) has it open without a lock and may read the "
     "device's replies",
     0,
     "  open by: cat (PID $PID)\n"},
    // ModemManager probing a line that has just appeared: its hint beside it.
    {"probed_by_modem_manager",
     {{0, "ftdi_sio"}},
     false,
     Session::in_group,
     Holding::probed_by_modem_manager,
     FileKind::good,
     "would update through $ROOT/dev/ttyUSB0, but ModemManager (PID $PID) has it open without a lock and may read "
     "the device's replies",
     0,
     "  open by: ModemManager (PID $PID)\n"
     "  exclusive mode: not shown from outside; only opening the line would tell, which this report never does\n"
     "  ModemManager probes every new serial line for a while after it appears: wait a minute, or tell it to leave "
     "the bridge alone\n"},
    {"no_permission",
     {{0, "ftdi_sio"}},
     false,
     Session::not_in_group,
     Holding::none,
     FileKind::good,
     "would show Device not found!: you (operator) may not open $ROOT/dev/ttyUSB0 ($MODE): join the group "
     "dialout (sudo usermod -aG dialout operator), then log in again",
     1,
     ""},
    {"group_listed_but_not_in_the_session",
     {{0, "ftdi_sio"}},
     false,
     Session::listed_not_in_session,
     Holding::none,
     FileKind::good,
     "would show Device not found!: you (operator) may not open $ROOT/dev/ttyUSB0 ($MODE): $ROOT/etc/group lists "
     "you in dialout, but this session was started before that: log in again",
     1,
     ""},
    {"no_line_but_the_bridge_makers_usb_device",
     {},
     true,
     Session::in_group,
     Holding::none,
     FileKind::good,
     "would show Device not found!: there is no $ROOT/dev/ttyUSB<n> of the bridge's driver ftdi_sio; a USB device "
     "of the bridge chip's maker is attached, but ftdi_sio is not bound to it",
     1,
     "  USB device 1-1 (0403:6001, \"Bridge UART\") of the bridge chip's maker is attached without a serial line: "
     "ftdi_sio is not bound to it (sudo modprobe ftdi_sio)\n"},
    {"only_other_adapters",
     {{0, "ch341"}, {1, "cp210x"}},
     false,
     Session::in_group,
     Holding::none,
     FileKind::good,
     "would show Device not found!: there is no $ROOT/dev/ttyUSB<n> of the bridge's driver ftdi_sio, only other "
     "makers' adapters: $ROOT/dev/ttyUSB0 (ch341), $ROOT/dev/ttyUSB1 (cp210x)",
     1,
     ""},
    {"no_update_file",
     {{0, "ftdi_sio"}},
     false,
     Session::in_group,
     Holding::none,
     FileKind::none,
     "would show Update-file not found.: there is no readable Veltrik.fwu in $ROOT/work",
     1,
     ""},
    {"damaged_update_file",
     {{0, "ftdi_sio"}},
     false,
     Session::in_group,
     Holding::none,
     FileKind::damaged,
     "would show Hex-file error.: the check value of Veltrik.fwu is wrong (stored 0xBE61, computed 0xBE60): the "
     "file is damaged",
     1,
     ""},
    {"good_update_file",
     {{0, "ftdi_sio"}},
     false,
     Session::in_group,
     Holding::none,
     FileKind::good,
     "would update through $ROOT/dev/ttyUSB0",
     0,
     "  version 2.7, payload 9 bytes\n"},
};

// gtest prints a parameter with this, so failures show the case's name instead of its bytes.
void PrintTo(const ReportCase& c, std::ostream* out)
{
    *out << c.name;
}

void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a replacement that contains from is not
    // replaced again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

void write_file(const std::string& path, const std::string& text)
{
    // Parents are made first, so any path in the tree can be written directly.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A pseudo-terminal held for the test: the line's character device.
struct Pty {
    int master = -1;
    std::string slave;
    struct stat facts {};
};

Pty open_pty()
{
    Pty pty;
    // The standard sequence before ptsname: any failing step leaves slave empty, add_line then
    // skips the line, and made() reports it.
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master >= 0 && grantpt(pty.master) == 0 && unlockpt(pty.master) == 0) {
        pty.slave = ptsname(pty.master);
        // The mode a bridge's line has: its owner and its group may read and write it.
        chmod(pty.slave.c_str(), 0660);
        // Taken after chmod, so facts holds the 0660 mode along with the pty's group and device
        // number that later steps use.
        stat(pty.slave.c_str(), &pty.facts);
    }
    return pty;
}

// The tree of one case, removed with it.
class FakeSystem {
public:
    explicit FakeSystem(const ReportCase& c) : c_(c)
    {
        char directory[] = "/tmp/veltrik-doctor-XXXXXX";
        if (mkdtemp(directory) == nullptr) {
            // Without its own tree no case can run.
            std::abort();
        }
        root_ = directory;
        devices_ = root_ + "/dev";
        sysfs_ = root_ + "/sys";
        locks_ = root_ + "/lock";
        proc_ = root_ + "/proc";
        etc_ = root_ + "/etc";
        work_ = root_ + "/work";
        for (const std::string& sub : {devices_, sysfs_ + "/dev/char", locks_, proc_, etc_, work_}) {
            fs::create_directories(sub);
        }
        // Every case gets a /proc/locks entry for some other file, beside any entry hold() adds
        // for the line.
        write_file(proc_ + "/locks", "1: POSIX  ADVISORY  WRITE 99 00:1a:12 0 EOF\n");
        for (const FakeLine& line : c.lines) {
            add_line(line);
        }
        // A USB device with the vendor and product the expected row shows and an interface
        // directory, but no ttyUSB line.
        if (c.bridge_maker_device_without_line) {
            const std::string device = sysfs_ + "/bus/usb/devices/1-1";
            write_file(device + "/idVendor", "0403\n");
            write_file(device + "/idProduct", "6001\n");
            write_file(device + "/product", "Bridge UART\n");
            fs::create_directories(device + "/1-1:1.0");
        }
        // After the lines: write_etc names the first pty's group, and hold() stats ttyUSB0.
        write_etc();
        write_update_file();
        hold();
    }
    FakeSystem(const FakeSystem&) = delete;
    FakeSystem& operator=(const FakeSystem&) = delete;
    ~FakeSystem()
    {
        // Closing each master ends its pseudo-terminal before the tree is removed.
        for (const Pty& pty : ptys_) {
            close(pty.master);
        }
        fs::remove_all(root_);
    }

    // True only when every line of the case got a pseudo-terminal.
    bool made() const { return ptys_.size() == c_.lines.size(); }
    DoctorRoots roots() const
    {
        return DoctorRoots{devices_.c_str(), sysfs_.c_str(), locks_.c_str(), proc_.c_str(), etc_.c_str()};
    }
    SessionIdentity session() const
    {
        // uid 4242 with a group of the same number; only in_group adds the first pty's group, the
        // one /etc/group calls dialout, so only then may the session open the line by group.
        SessionIdentity session{};
        session.uid = operator_uid;
        session.groups[0] = operator_uid;
        session.group_count = 1;
        if (c_.session == Session::in_group && !ptys_.empty()) {
            session.groups[session.group_count++] = static_cast<std::uint32_t>(ptys_.front().facts.st_gid);
        }
        return session;
    }
    // The text with the placeholders filled in.
    std::string expected(const std::string& text) const
    {
        std::string filled = text;
        replace_all(filled, "$ROOT", root_);
        replace_all(filled, "$PID", std::to_string(holder_pid_));
        // 0660 on a character device shows as crw-rw----; the owner is named by owner_name() and
        // the group by write_etc.
        replace_all(filled, "$MODE", "crw-rw---- " + owner_name() + " dialout");
        // Line i's major:minor, as the report prints it beside the line's path.
        for (std::size_t i = 0; i < ptys_.size(); ++i) {
            const dev_t device = ptys_[i].facts.st_rdev;
            replace_all(filled, "$NUMBERS" + std::to_string(i),
                        std::to_string(major(device)) + ":" + std::to_string(minor(device)));
        }
        return filled;
    }
    const std::string& work() const { return work_; }

private:
    // Not the owner of the test's pseudo-terminals, whoever runs the test.
    static constexpr std::uint32_t operator_uid = 4242;

    // /etc/passwd in the tree gives the test's own uid this name, so the expected mode row can
    // name the pty's owner.
    static std::string owner_name() { return getuid() == 0 ? "root" : "tester"; }

    void add_line(const FakeLine& line)
    {
        const Pty pty = open_pty();
        if (pty.slave.empty()) {
            return;
        }
        // A link, so stat in the report follows it to the pty's character device.
        const std::string node = devices_ + "/ttyUSB" + std::to_string(line.number);
        fs::create_symlink(pty.slave, node);
        // sysfs by device number: dev/char/MAJOR:MINOR/device is the port, with its driver.
        const std::string numbers =
            std::to_string(major(pty.facts.st_rdev)) + ":" + std::to_string(minor(pty.facts.st_rdev));
        // Keyed by the pty's own major:minor, the lookup show_latency_timer makes.
        const std::string port = sysfs_ + "/dev/char/" + numbers + "/device";
        fs::create_directories(port);
        // 16 makes the report show "latency timer: 16 ms".
        write_file(port + "/latency_timer", "16\n");
        if (line.driver[0] != '\0') {
            fs::create_directories(sysfs_ + "/bus/usb-serial/drivers/" + line.driver);
            // The link's last part is the driver's name, which is what link_target_name yields.
            fs::create_symlink(sysfs_ + "/bus/usb-serial/drivers/" + line.driver, port + "/driver");
        }
        ptys_.push_back(pty);
    }

    void write_etc()
    {
        // "20" only when there is no pty, so the dialout line still has a GID.
        const std::string node_group = ptys_.empty() ? "20" : std::to_string(ptys_.front().facts.st_gid);
        const std::string uid = std::to_string(operator_uid);
        write_file(etc_ + "/passwd", owner_name() + ":x:" + std::to_string(getuid()) + ":" + std::to_string(getgid()) +
                                         "::/:/bin/sh\noperator:x:" + uid + ":" + uid + "::/home/operator:/bin/sh\n");
        // listed_not_in_session and in_group write the same /etc/group; they differ only in the
        // session's groups.
        const std::string members = c_.session == Session::not_in_group ? "" : "operator";
        write_file(etc_ + "/group", "operator:x:" + uid + ":\ndialout:x:" + node_group + ":" + members + "\n");
    }

    void write_update_file() const
    {
        if (c_.file == FileKind::none) {
            return;
        }
        // The 13-byte file of version 2.7 with its check value 0xBE60, or one off it.
        std::vector<std::uint8_t> bytes = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 2, 7, 0xBE, 0x60};
        if (c_.file == FileKind::damaged) {
            bytes.back() = 0x61;
        }
        std::ofstream(work_ + "/Veltrik.fwu", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    void hold()
    {
        if (c_.holding == Holding::none || ptys_.empty()) {
            return;
        }
        struct stat node {};
        // Follows the link, so st_dev and st_ino are those of the pty node.
        stat((devices_ + "/ttyUSB0").c_str(), &node);
        // 4711 is the flock holder; the other cases set their own PID below.
        holder_pid_ = 4711;
        std::string name = "minicom";
        switch (c_.holding) {
        case Holding::flock: {
            // As /proc/locks names a file: its file system's device in hex, and its inode. A
            // process waiting for the lock ("->") holds nothing.
            char file[64];
            std::snprintf(file, sizeof file, "%02x:%02x:%lu", major(node.st_dev), minor(node.st_dev),
                          static_cast<unsigned long>(node.st_ino));
            // The unrelated POSIX entry is kept in front, and a waiter, PID 4712, follows the
            // holder.
            write_file(proc_ + "/locks",
                       "1: POSIX  ADVISORY  WRITE 99 00:1a:12 0 EOF\n"
                       "2: FLOCK  ADVISORY  WRITE " +
                           std::to_string(holder_pid_) + " " + file +
                           " 0 EOF\n"
                           "2: -> FLOCK  ADVISORY  WRITE 4712 " +
                           file + " 0 EOF\n");
            break;
        }
        case Holding::live_lock_file:
        case Holding::stale_lock_file: {
            // The live case uses the test's own PID, so the lock file names a running process; the
            // stale case takes gone_pid(), which its expected row shows as not running.
            holder_pid_ = c_.holding == Holding::live_lock_file ? getpid() : gone_pid();
            write_file(locks_ + "/LCK..ttyUSB0", lock_file_text(holder_pid_));
            break;
        }
        case Holding::open_without_lock:
        case Holding::probed_by_modem_manager:
            // fd/5 links to the line's path, as /proc/<pid>/fd shows an open file.
            holder_pid_ = 77;
            name = c_.holding == Holding::open_without_lock ? "cat" : "ModemManager";
            fs::create_directories(proc_ + "/77/fd");
            fs::create_symlink(devices_ + "/ttyUSB0", proc_ + "/77/fd/5");
            break;
        case Holding::none:
            break;
        }
        // Gives the holder's PID a comm in the fake /proc, so the report names it; for the live
        // lock file that is the test's own PID.
        write_file(proc_ + "/" + std::to_string(holder_pid_) + "/comm", name + "\n");
    }

    const ReportCase& c_;
    std::string root_;
    std::string devices_;
    std::string sysfs_;
    std::string locks_;
    std::string proc_;
    std::string etc_;
    std::string work_;
    std::vector<Pty> ptys_;
    long holder_pid_ = 0;
};

// The report as the program gives it, over the case's tree and in its working directory.
struct Report {
    std::string text;
    int status;
};

Report report_on(const FakeSystem& system, const DoctorRoots& roots, const SessionIdentity& session)
{
    char* text = nullptr;
    std::size_t size = 0;
    // The report is written into memory; text and size are valid once the stream is closed.
    std::FILE* out = open_memstream(&text, &size);
    const fs::path previous = fs::current_path();
    // finish_report looks for Veltrik.fwu in the current directory, so the case's work directory
    // is entered and the previous one restored afterwards.
    fs::current_path(system.work());
    const LineFinding line = report_linux_line(roots, session, out);
    const int status = finish_report(out, line);
    fs::current_path(previous);
    // Closed before text is read, so the buffer holds everything written.
    std::fclose(out);
    Report report{std::string(text, size), status};
    std::free(text);
    return report;
}

std::string last_line(const std::string& text)
{
    // A final line break is ignored: "a\nverdict: x\n" gives "verdict: x", and text without any
    // line break is returned whole.
    const std::size_t end = text.size() > 0 && text.back() == '\n' ? text.size() - 1 : text.size();
    const std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

class LinuxReport : public testing::TestWithParam<ReportCase> {};

TEST_P(LinuxReport, VerdictAndExitStatus)
{
    const ReportCase& c = GetParam();
    const FakeSystem system(c);
    // Stops the case when a pseudo-terminal could not be made, since the tree would lack its
    // lines.
    ASSERT_TRUE(system.made()) << "no pseudo-terminal for the lines";
    const Report report = report_on(system, system.roots(), system.session());
    EXPECT_EQ(last_line(report.text), "verdict: " + system.expected(c.verdict)) << report.text;
    EXPECT_EQ(report.status, c.exit_status) << report.text;
    if (!c.shows.empty()) {
        // The row may appear anywhere in the report, not only as its last line.
        EXPECT_NE(report.text.find(system.expected(c.shows)), std::string::npos) << report.text;
    }
}

// Each test is named after its case, so names must hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LinuxReport, testing::ValuesIn(report_cases),
                         [](const testing::TestParamInfo<ReportCase>& param) { return std::string(param.param.name); });

}  // namespace
