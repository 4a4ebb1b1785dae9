// SPDX-License-Identifier: MIT
#include "tools/doctor/line_report_linux.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "link/bridge_search_linux.h"
#include "tools/doctor/line_holders_linux.h"
#include "tools/doctor/line_report.h"
#include "tools/doctor/linux_files.h"
#include "tools/doctor/text.h"
#include "tools/doctor/usb_devices_linux.h"

namespace {

// What the walk over the lines gathers: the line the updater takes, and those passed over.
struct LineWalk {
    std::FILE* out;
    // seen counts every candidate, passed over or not, so zero means the listing found no ttyUSB
    // line at all and the report prints "none".
    std::size_t seen;
    // chosen stays false until the first candidate that is not another maker's adapter; only that
    // one is stored in bridge, so later bridges are only listed.
    bool chosen;
    BridgeCandidate bridge;
    char passed_over[512];  // "/dev/ttyUSB0 (ch341), ..."
};

// Called by list_bridge_candidates once per candidate, in the updater's order, with context
// pointing at the LineWalk; it prints one row and always returns true, so the walk never stops
// early.
bool show_candidate(const BridgeCandidate& line, void* context)
{
    auto* walk = static_cast<LineWalk*>(context);
    std::FILE* out = walk->out;
    ++walk->seen;
    std::fprintf(out, "  %s  ", line.path);
    if (line.is_character_device) {
        std::fprintf(out, "%u:%u  ", line.major, line.minor);
    } else {
        std::fputs("not a device node  ", out);
    }
    if (line.driver[0] != '\0') {
        std::fprintf(out, "driver %s: ", line.driver);
    } else {
        std::fputs("no driver known to sysfs (a link to a pseudo-terminal, say): ", out);
    }
    if (line.other_adapter) {
        std::fputs("another maker's adapter, passed over\n", out);
        // The separator goes in only when the list already holds an entry, so two adapters give
        // "/dev/ttyUSB0 (ch341), /dev/ttyUSB1 (cp210x)".
        append_text(walk->passed_over, sizeof walk->passed_over, "%s%s (%s)", walk->passed_over[0] != '\0' ? ", " : "",
                    line.path, line.driver);
    } else if (!walk->chosen) {
        std::fputs("the bridge, which veltrik-update takes\n", out);
        walk->chosen = true;
        walk->bridge = line;
    } else {
        std::fputs("another bridge; veltrik-update takes the first\n", out);
    }
    return true;
}

void show_session(const char* etc, const SessionIdentity& session, std::FILE* out)
{
    // name first holds the user's name, then is reused for each group once that has been printed.
    char name[64];
    user_name(etc, session.uid, name, sizeof name);
    std::fprintf(out, "You: %s (uid %lu), in the groups", name, static_cast<unsigned long>(session.uid));
    for (std::size_t i = 0; i < session.group_count; ++i) {
        // A GID already met earlier in the list is skipped: with groups {4242, 20, 4242} only 4242
        // and 20 are named.
        bool again = false;
        for (std::size_t j = 0; j < i; ++j) {
            again = again || session.groups[j] == session.groups[i];
        }
        if (!again) {
            group_name(etc, session.groups[i], name, sizeof name);
            std::fprintf(out, "%s %s", i == 0 ? "" : ",", name);
        }
    }
    std::fputs(" in this session\n", out);
}

void show_latency_timer(const char* sysfs, const BridgeCandidate& line, std::FILE* out)
{
    char path[512];
    char value[32];
    // Only a character device has a number to look up: with 188:0 the path is
    // <sysfs>/dev/char/188:0/device/latency_timer. A failed format or read gives the same "not
    // shown" row.
    if (line.is_character_device &&
        format_path(path, sizeof path, "%s/dev/char/%u:%u/device/latency_timer", sysfs, line.major, line.minor) &&
        read_small_file(path, value, sizeof value)) {
        std::fprintf(out, "  latency timer: %s ms; veltrik-update asks for low-latency mode while it holds the line\n",
                     value);
    } else {
        std::fputs("  latency timer: not shown by sysfs for this line\n", out);
    }
}

// Whether pid holds a flock lock on the line.
bool already_named(const HoldersFinding& holders, long pid)
{
    for (std::size_t i = 0; i < holders.flock_count; ++i) {
        if (holders.flock_holders[i].pid == pid) {
            return true;
        }
    }
    return false;
}

void add_cause(LineFinding& finding, const char* cause)
{
    // Causes accumulate with "; " between them, so denied access and a flock holder both reach the
    // verdict as "a; b".
    append_text(finding.cause, sizeof finding.cause, "%s%s", finding.cause[0] != '\0' ? "; " : "", cause);
}

// The bridge's part: who may open it, who holds it, its latency timer; what of it stops the
// updater, and what may still get in its way.
void report_bridge(const DoctorRoots& roots, const SessionIdentity& session, const BridgeCandidate& line,
                   LineFinding& finding, std::FILE* out)
{
    std::fprintf(out, "\nThe bridge %s:\n", line.path);
    // stat follows a link, so a ttyUSB link to a pseudo-terminal counts as a character device
    // here.
    struct stat node {};
    // A failed stat or a node that is not a character device ends the bridge's part: access,
    // holders and the latency timer are not examined.
    if (stat(line.path, &node) != 0 || !S_ISCHR(node.st_mode)) {
        std::fputs("  not a device node: veltrik-update cannot use it as a serial line\n", out);
        append_text(finding.cause, sizeof finding.cause, "%s is not a device node", line.path);
        return;
    }
    const AccessFinding access = judge_access(roots.etc, session, node, line.path);
    std::fprintf(out, "  access: %s\n", access.shown);
    if (!access.may_open) {
        add_cause(finding, access.cause);
    }
    // report_holders prints its own rows; only the returned finding is used below.
    const HoldersFinding holders = report_holders(HolderRoots{roots.proc, roots.locks}, line.path, node, out);
    // Each holder once, with what it holds the line by.
    char cause[768];
    // Each flock holder gives one cause; when the running lock file's PID is the same process, the
    // lock file joins that cause instead of making a second one.
    for (std::size_t i = 0; i < holders.flock_count; ++i) {
        const Holder& holder = holders.flock_holders[i];
        cause[0] = '\0';
        append_text(cause, sizeof cause, "%s is held by %s (PID %ld) with a flock lock", line.path, holder.name,
                    holder.pid);
        if (holders.lock_live && holders.lock_pid == holder.pid) {
            append_text(cause, sizeof cause, " and the lock file %s", holders.lock_path);
        }
        add_cause(finding, cause);
    }
    // A live lock file whose PID was already named by a flock gets no cause of its own; a stale
    // lock file (lock_live false) never becomes a cause.
    const bool lock_file_named = holders.lock_live && already_named(holders, holders.lock_pid);
    if (holders.lock_live && !lock_file_named) {
        cause[0] = '\0';
        append_text(cause, sizeof cause, "%s is held by %s (PID %ld) with the lock file %s", line.path,
                    holders.lock_name, holders.lock_pid, holders.lock_path);
        add_cause(finding, cause);
    }
    // Openers without a lock are only a caveat and do not change reach: two of them give "cat (PID
    // 77), ModemManager (PID 80) have it open without a lock...".
    for (std::size_t i = 0; i < holders.opener_count; ++i) {
        append_text(finding.caveat, sizeof finding.caveat, "%s%s (PID %ld)", i == 0 ? "" : ", ",
                    holders.openers[i].name, holders.openers[i].pid);
    }
    if (holders.opener_count > 0) {
        append_text(finding.caveat, sizeof finding.caveat,
                    " %s it open without a lock and may read the device's replies",
                    holders.opener_count == 1 ? "has" : "have");
    }
    // Printed last, whatever else was found; it never touches the finding.
    show_latency_timer(roots.sysfs, line, out);
}

}  // namespace

LineFinding report_linux_line(const DoctorRoots& roots, const SessionIdentity& session, std::FILE* out)
{
    // Starts as not_found with empty texts; it turns reachable only at the end, and only when the
    // bridge's part adds no cause.
    LineFinding finding{LineReach::not_found, "", "", ""};
    show_session(roots.etc, session, out);
    std::fprintf(out, "\nSerial lines %s/ttyUSB<n>, in the order veltrik-update tries them:\n", roots.devices);
    LineWalk walk{out, 0, false, {}, ""};
    list_bridge_candidates(BridgeRoots{roots.devices, roots.sysfs, roots.locks}, show_candidate, &walk);
    if (walk.seen == 0) {
        std::fputs("  none\n", out);
    }
    // Without a bridge the cause names the driver wanted, then any adapters passed over, then,
    // when report_bridges_without_line counts at least one of the maker's USB devices with no
    // line, that the driver is not bound.
    if (!walk.chosen) {
        append_text(finding.cause, sizeof finding.cause, "there is no %s/ttyUSB<n> of the bridge's driver %s",
                    roots.devices, bridge_kernel_driver);
        if (walk.passed_over[0] != '\0') {
            append_text(finding.cause, sizeof finding.cause, ", only other makers' adapters: %s", walk.passed_over);
        }
        if (report_bridges_without_line(roots.sysfs, out) > 0) {
            append_text(finding.cause, sizeof finding.cause,
                        "; a USB device of the bridge chip's maker is attached, but %s is not bound to it",
                        bridge_kernel_driver);
        }
        return finding;
    }
    append_text(finding.line, sizeof finding.line, "%s", walk.bridge.path);
    report_bridge(roots, session, walk.bridge, finding, out);
    // Any cause from report_bridge keeps not_found; caveats alone leave the line reachable.
    finding.reach = finding.cause[0] == '\0' ? LineReach::reachable : LineReach::not_found;
    return finding;
}

LineFinding report_line(std::FILE* out)
{
    // The real system paths and the current session; tests call report_linux_line with a tree of
    // their own instead.
    return report_linux_line(system_doctor_roots, this_session(), out);
}
