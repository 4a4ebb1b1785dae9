#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The updater through the real Linux USB serial driver stack.

Boots a small Linux guest under QEMU (software emulation) with an emulated USB serial
adapter on an xHCI controller; the guest kernel's own usbserial and ftdi_sio drivers make
/dev/ttyUSB0 of it. The adapter's far end is veltrik-sim's pseudo-terminal on this host.
veltrik-update runs in the guest on a second serial port that is its controlling terminal;
this script types the operator's keys into that port and reads the screen back. The guest
is an x86-64 PC running a static build of the updater, or (--arch) a 64-bit or 32-bit ARM
machine running the updater of that architecture's .deb (--package). Each scenario is one
boot, checked on:
  - the guest terminal's transcript and the updater's exit status (the guest's report;
    on a PC also the debug-exit port, which must agree),
  - the guest's report: the driver bound to ttyUSB0, the latency timer before, during and
    after the run, the terminal settings before and after, the keys left unread, the
    updater's CPU time,
  - what veltrik-sim saw: line settings per phase, frames, blocks, verdicts, the image.

A scenario that fails is judged by the rerun engine of the other end-to-end stages
(tests/support/reruns): its veltrik_reruns program watches for stalls beside each boot, says
whether a failed run runs again, keeps the first failure's evidence in DIR/record/
(record-ARCH/ for the ARM guests) and closes the stage.

usage: usb_stage.py BUILD_DIR [--arch amd64|arm64|armhf] [--package DEB] [--only NAME ...] [--keep]
                    [--work DIR]
  BUILD_DIR holds veltrik-sim, veltrik-fwu and veltrik_reruns (the g++ build). The guest
  kernel is kept under build/usb/; the static programs (the PC's guest) are built and the
  first failures kept under DIR (default build/usb/ too). The ARM guests run the programs of
  the architecture's --package. Exit status 0: every scenario passed; 1: one failed; 77: the
  stage cannot run here (the reason is printed).
"""

import argparse
import itertools
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from guest import (ARCHES, CACHE, Skip, guest_busybox, guest_kernel, log, make_initramfs, packaged_programs, run,
                   static_programs, why_not_here)
from machine import UNPLUG, boot

SKIP = 77
CLOCK_TICKS_PER_S = 100  # the guest's USER_HZ, the unit of /proc/PID/stat's CPU times
BLOCK_WIRE_MS = 1026 * 10 * 1000 / 115200  # block, echo, verdict, status at 115,200 baud
LATENCY_EARLIER = "9"  # the guest sets this before each run
LATENCY_LOW = "1"


# --- scenarios ----------------------------------------------------------------------------

VERSIONS_AND_PROMPT = ("Update program start. \r\n"
                       "Connection OK. \r\n"
                       "Bootloader firmware version: 1.4\r\n"
                       "New main firmware version: 2.1\r\n"
                       "Old main firmware version: 2.0\r\n"
                       "Do you want to continue (Y or N)? ")
CONFIRMED = VERSIONS_AND_PROMPT + "Y \r\nErase OK.\r\n"
NOT_FOUND = ("Update program start. \r\n"
             "Device not found! \r\n"
             "\r\n"
             "Data exchange error.\r\n"
             "Press any key to exit.")
SUCCESS_END = "\r\nFirmWare update OK.\r\nPress any key to exit."
FAILURE_END = "\r\nData exchange error.\r\nPress any key to exit."
ABORTED_END = "\r\nFirmware update terminated by user."
PROMPT = "(Y or N)? "
PRESS_ANY_KEY = "Press any key to exit."
LINE_WAKE = "1500000 baud, 8N1, raw, no flow control"
LINE_BOOTLOADER = "115200 baud, 8N1, raw, no flow control"
ALL_LINES = {"line at wake": LINE_WAKE, "line at version query": LINE_BOOTLOADER,
             "line at erase": LINE_BOOTLOADER, "line at transfer": LINE_BOOTLOADER}


class Scenario:
    def __init__(self, *, name, payload, steps, start, end, status, image, summary=None, sim_options=(),
                 adapter=True, ending_key=None, wake_s=None, other_adapter=False, container=False,
                 sigterm_after=None, doctor=None, holder=None, user=None):
        self.name, self.payload, self.steps = name, payload, steps
        self.start, self.end, self.status, self.image = start, end, status, image
        self.summary, self.sim_options = summary or {}, list(sim_options)
        self.adapter = adapter
        self.ending_key = ending_key  # the key that ended the run, left in the terminal
        self.wake_s = wake_s  # (shortest, longest) time from "Connection OK." to the versions
        # Another maker's adapter, driven by spcp8x5 (whose usb-serial driver is named SPCP8x5),
        # is ttyUSB0; the bridge, if any, ttyUSB1.
        self.other_adapter = other_adapter
        self.bridge_line = "ttyUSB1" if other_adapter and adapter else "ttyUSB0"
        # veltrik-doctor run first: (its verdict line as a pattern, its exit status), or None.
        self.doctor = doctor
        self.holder = holder  # a program that holds the bridge's line all through ("microcom")
        self.user = user  # the report and the updater run as this user, outside the group dialout
        self.opens_line = start != NOT_FOUND  # the updater gets as far as holding the line
        self.drivers = ("ttyUSB0=SPCP8x5" + (" ttyUSB1=ftdi_sio" if adapter else "")) if other_adapter else \
            ("ttyUSB0=ftdi_sio" if adapter else "")
        # The updater runs as in a container whose /dev holds only ttyUSB0, a node with the
        # bridge's device number, while the guest's sysfs names the other adapter ttyUSB0.
        self.container = container
        # The updater is sent SIGTERM once it has written this many bytes; the guest's time
        # then reports the signal, and its status is the signal's number.
        self.sigterm_after = sigterm_after


SCENARIOS = [
    Scenario(
        name="complete_update",
        payload=20000,
        steps=[(PROMPT, "y"), (PRESS_ANY_KEY, " ")],
        start=CONFIRMED,
        end=SUCCESS_END,
        status=1,
        image="whole",
        summary=dict(ALL_LINES, **{"wake frames": "1", "version queries": "1", "erase commands": "1",
                                   "block exchanges": "40", "blocks accepted": "40", "blocks refused": "0",
                                   "verdicts FF (echo differs)": "0", "stray bytes": "0"}),
        ending_key=" ",
    ),
    Scenario(
        name="silent_wake",
        payload=1000,
        steps=[(PROMPT, "Y"), (PRESS_ANY_KEY, "q")],
        start=CONFIRMED,
        end=SUCCESS_END,
        status=1,
        image="whole",
        summary=dict(ALL_LINES, **{"wake frames": "3", "version queries": "1", "block exchanges": "2"}),
        sim_options=["--wake-silent", "3"],
        ending_key="q",
        wake_s=(3 * 1.0, 3 * 1.3 + 1.5),
    ),
    Scenario(
        name="refused_blocks_and_corrupted_echoes",
        payload=6000,
        steps=[(PROMPT, "y"), (PRESS_ANY_KEY, " ")],
        start=CONFIRMED,
        end=SUCCESS_END,
        status=1,
        image="whole",
        summary=dict(ALL_LINES, **{"block exchanges": "16", "blocks accepted": "12", "blocks refused": "4",
                                   "verdicts FF (echo differs)": "2", "verdicts 01 (echo equal)": "14"}),
        sim_options=["--refuse", "1,4-5,9", "--bad-echo", "2,6", "--bad-echo-byte", "511"],
        ending_key=" ",
    ),
    Scenario(
        name="key_press_during_transfer",
        payload=60000,
        steps=[(PROMPT, "y"), ("Load: 5 %", "x")],
        start=CONFIRMED,
        end=ABORTED_END,
        status=0,
        image="some",
        summary=dict(ALL_LINES, **{"blocks refused": "0", "stray bytes": "0"}),
        ending_key="x",
    ),
    Scenario(
        name="adapter_unplugged_mid_transfer",
        payload=60000,
        steps=[(PROMPT, "y"), ("Load: 5 %", UNPLUG), (PRESS_ANY_KEY, " ")],
        start=CONFIRMED,
        end=FAILURE_END,
        status=0,
        image="some",
        summary=dict(ALL_LINES, **{"blocks refused": "0"}),
        ending_key=" ",
    ),
    Scenario(
        name="no_adapter",
        payload=5000,
        steps=[(PRESS_ANY_KEY, " ")],
        start=NOT_FOUND,
        end="",
        status=0,
        image="none",
        adapter=False,
        ending_key=" ",
    ),
    Scenario(
        name="another_adapter_first",
        payload=10000,
        steps=[(PROMPT, "y"), (PRESS_ANY_KEY, " ")],
        start=CONFIRMED,
        end=SUCCESS_END,
        status=1,
        image="whole",
        summary=dict(ALL_LINES, **{"wake frames": "1", "block exchanges": "20", "blocks accepted": "20",
                                   "stray bytes": "0"}),
        other_adapter=True,
        ending_key=" ",
        doctor=(re.escape("verdict: would update through /dev/ttyUSB1"), 0),
    ),
    # busybox's microcom holds the bridge's line with its lock file: the report names it, and
    # the updater leaves the line alone.
    Scenario(
        name="bridge_held_by_a_terminal_program",
        payload=5000,
        steps=[(PRESS_ANY_KEY, " ")],
        start=NOT_FOUND,
        end="",
        status=0,
        image="none",
        summary={"bytes received": "0"},
        ending_key=" ",
        holder="microcom",
        doctor=(r"verdict: would show Device not found!: /dev/ttyUSB0 is held by microcom \(PID \d+\) with "
                r"the lock file /var/lock/LCK\.\.ttyUSB0", 1),
    ),
    Scenario(
        name="user_outside_dialout",
        payload=5000,
        steps=[(PRESS_ANY_KEY, " ")],
        start=NOT_FOUND,
        end="",
        status=0,
        image="none",
        summary={"bytes received": "0"},
        ending_key=" ",
        user="operator",
        doctor=(re.escape("verdict: would show Device not found!: you (operator) may not open /dev/ttyUSB0 "
                          "(crw-rw---- root dialout): join the group dialout (sudo usermod -aG dialout "
                          "operator), then log in again"), 1),
    ),
    Scenario(
        name="another_adapter_only",
        payload=5000,
        steps=[(PRESS_ANY_KEY, " ")],
        start=NOT_FOUND,
        end="",
        status=0,
        image="none",
        adapter=False,
        other_adapter=True,
        ending_key=" ",
    ),
    Scenario(
        name="container_given_the_bridge_as_ttyUSB0",
        payload=10000,
        steps=[(PROMPT, "y"), (PRESS_ANY_KEY, " ")],
        start=CONFIRMED,
        end=SUCCESS_END,
        status=1,
        image="whole",
        summary=dict(ALL_LINES, **{"wake frames": "1", "block exchanges": "20", "blocks accepted": "20",
                                   "stray bytes": "0"}),
        other_adapter=True,
        container=True,
        ending_key=" ",
    ),
    Scenario(
        name="sigterm_mid_transfer",
        payload=60000,
        steps=[(PROMPT, "y")],
        start=CONFIRMED,
        end="",
        status=15,
        image="some",
        summary=dict(ALL_LINES, **{"blocks refused": "0", "stray bytes": "0"}),
        sigterm_after=15000,
        ending_key="",
    ),
]

# The scenarios of each architecture's guest: every one on the PC; on the ARM guests, which
# run the updater of their package, a whole update, refusals, an unplug and another maker's
# adapter.
ARM_SCENARIOS = ["complete_update", "refused_blocks_and_corrupted_echoes", "adapter_unplugged_mid_transfer",
                 "another_adapter_first"]
ARCH_SCENARIOS = {"amd64": [s.name for s in SCENARIOS], "arm64": ARM_SCENARIOS, "armhf": ARM_SCENARIOS}


def update_file(fwu, scratch, payload, seed):
    firmware = os.path.join(scratch, f"firmware-{seed}.bin")
    rng = random.Random(seed)
    open(firmware, "wb").write(bytes(rng.randrange(256) for _ in range(payload)))
    out = os.path.join(scratch, f"update-{seed}.fwu")
    run([fwu, "pack", firmware, "2.1", "-o", out])
    return open(out, "rb").read()


# --- checks -------------------------------------------------------------------------------

def last_block_offset(payload):
    return (payload - 1) // 512 * 512


def progress_figures(text):
    """The figures of the progress rows that make up text, or None when it holds anything else."""
    if not re.fullmatch(r"(\rLoad: \d{1,2} %)*", text):
        return None
    return [int(figure) for figure in re.findall(r"\rLoad: (\d+) %", text)]


class Findings:
    """What the checks found, for the engine's judge: problems that no stall causes, an
    exchange-failure ending that the scenario did not mean, and timed spans with their bounds
    (transcript times, on CLOCK_MONOTONIC), which the judge holds against the stalls in them."""

    def __init__(self, problems=()):
        self.problems = list(problems)
        self.exchange_failure = None
        self.time_bounds = []

    def time_bound(self, what, start_s, end_s, bound_s):
        self.time_bounds.append((what, start_s, end_s, bound_s))

    def judge_arguments(self):
        arguments = []
        for problem in self.problems:
            arguments += ["--problem", problem]
        if self.exchange_failure is not None:
            arguments += ["--exchange-failure", self.exchange_failure]
        for what, start_s, end_s, bound_s in self.time_bounds:
            arguments += ["--time-bound", str(int(start_s * 1e9)), str(int(end_s * 1e9)), str(int(bound_s * 1e9)), what]
        return arguments


def check(arch, scenario, result, update):
    findings = Findings(result.problems)
    problems = findings.problems
    expect = problems.append
    screen = result.transcript.text if result.transcript else ""

    if FAILURE_END not in scenario.start + scenario.end and "Data exchange error." in screen:
        # Ended by an exchange failure where the scenario expects another ending: the screen up
        # to it must still be the scenario's, and the terminal given back. What follows from
        # that ending is not judged, only whether a stall explains it.
        shown = min(len(scenario.start), screen.find("\r\nData exchange error."))
        problems[:] = [problem for problem in problems if not problem.startswith("never saw")]
        if screen[:shown] != scenario.start[:shown]:
            expect(f"screen differs before the ending:\n{screen!r}")
        before, after = result.report.get("terminal before"), result.report.get("terminal after")
        if not before or before != after:
            expect(f"terminal settings before {before!r}, after {after!r}")
        findings.exchange_failure = f"the run ended with \"Data exchange error.\":\n{screen!r}"
        return findings

    # Exit status: the guest's own line, and the debug-exit port where the machine has one
    # (else the guest powers the machine off, and QEMU ends with 0).
    guest_failure = result.report.get("guest failure")
    if guest_failure:
        expect(f"the guest failed: {guest_failure}")
    machine_exit = 2 * (scenario.status + 1) + 1 if arch.debug_exit else 0
    if result.exit_code != machine_exit:
        expect(f"machine exit code {result.exit_code}, expected {machine_exit}")
    if result.report.get("updater exit status") != str(scenario.status):
        expect(f"guest reports exit status {result.report.get('updater exit status')}, expected {scenario.status}")

    # The screen, exactly: any echoed key would show in it.
    if not screen.startswith(scenario.start) or not screen.endswith(scenario.end) or \
            len(screen) < len(scenario.start) + len(scenario.end):
        expect(f"screen differs:\n{screen!r}")
    else:
        figures = progress_figures(screen[len(scenario.start):len(screen) - len(scenario.end)])
        if figures is None:
            expect(f"unexpected text between start and end of the screen:\n{screen!r}")
        elif scenario.start == CONFIRMED and (not figures or figures[0] != 0 or figures != sorted(set(figures))):
            expect(f"progress figures {figures}")
        elif scenario.image == "whole" and figures[-1] != last_block_offset(scenario.payload) * 100 // scenario.payload:
            expect(f"last progress figure {figures[-1]}")

    # The terminal: settings kept, and the key that ended the run left for the next reader.
    before, after = result.report.get("terminal before"), result.report.get("terminal after")
    if not before or before != after:
        expect(f"terminal settings before {before!r}, after {after!r}")
    leftover = result.report.get("leftover keys", "")
    if scenario.ending_key is not None and leftover != scenario.ending_key.encode().hex():
        expect(f"keys left in the terminal: {leftover!r}, expected {scenario.ending_key.encode().hex()!r}")

    # Ended by SIGTERM: the guest's time reports the signal.
    if scenario.sigterm_after and ("sigterm after" not in result.report or
                                   "terminated by signal 15" not in result.report.get("cpu", "")):
        expect(f"not ended by SIGTERM: {result.report.get('sigterm after')!r}, {result.report.get('cpu')!r}")
    # No lock file left behind, whatever the ending; a holder's own is left as it was.
    left_wanted = f"LCK..{scenario.bridge_line}" if scenario.holder else ""
    if result.report.get("lock files after", "?").strip() != left_wanted:
        expect(f"left in the lock directory: {result.report.get('lock files after')!r}, expected {left_wanted!r}")

    # The report that ran first: its verdict, its last line, and its exit status.
    if scenario.doctor is not None:
        verdict_pattern, doctor_status = scenario.doctor
        verdict = result.doctor[-1] if result.doctor else ""
        if not re.fullmatch(verdict_pattern, verdict):
            expect("veltrik-doctor's verdict differs:\n" + "\n".join(result.doctor))
        if result.report.get("doctor exit status") != str(doctor_status):
            expect(f"veltrik-doctor's exit status {result.report.get('doctor exit status')!r}, "
                   f"expected {doctor_status}")

    # Which driver drives each line; nothing may reach another maker's adapter.
    if result.report.get("drivers", "").strip() != scenario.drivers:
        expect(f"lines and drivers {result.report.get('drivers')!r}, expected {scenario.drivers!r}")
    if scenario.other_adapter and result.other_bytes != 0:
        expect(f"{result.other_bytes} bytes reached the other adapter")

    if scenario.adapter:
        check_adapter(scenario, result, findings)
        check_device_side(scenario, result, update, expect)
    return findings


def check_adapter(scenario, result, findings):
    expect = findings.problems.append
    line = scenario.bridge_line
    if result.report.get("driver") != "ftdi_sio" or f"now attached to {line}" not in result.console:
        expect(f"{line} not bound to ftdi_sio (driver {result.report.get('driver')!r})")
    # The latency timer: the earlier value before, low while the updater holds the line,
    # the earlier value again after (unless the adapter is gone).
    if result.report.get("latency before") != LATENCY_EARLIER:
        expect(f"latency timer before the run {result.report.get('latency before')!r}")
    values = [sample[1] for sample in result.samples]
    if scenario.opens_line and LATENCY_LOW not in values:
        expect(f"the latency timer was never low during the run: {values}")
    if not scenario.opens_line and LATENCY_LOW in values:
        expect(f"the latency timer was low, though the updater was to leave the line alone: {values}")
    if set(values) - {LATENCY_EARLIER, LATENCY_LOW, "gone"}:
        expect(f"unexpected latency timer values {values}")
    after_wanted = "gone" if any(step[1] is UNPLUG for step in scenario.steps) else LATENCY_EARLIER
    if result.report.get("latency after") != after_wanted:
        expect(f"latency timer after the run {result.report.get('latency after')!r}, expected {after_wanted!r}")

    screen = result.transcript.text
    if result.unplugged_at is not None:
        # The exchange-failure ending follows within the reply deadline and one driver call,
        # about 1.3 s, plus the guest's share of emulation; and the wait does not spin.
        ended = screen.find(FAILURE_END)
        at = result.transcript.arrival_of(ended) if ended >= 0 else None
        result.unplug_to_ending_s = None if at is None else at - result.unplugged_at
        if at is None or at < result.unplugged_at:
            expect(f"exchange-failure ending {result.unplug_to_ending_s} s after the unplug")
        else:
            findings.time_bound(f"exchange-failure ending {result.unplug_to_ending_s:.2f} s after the unplug",
                                result.unplugged_at, at, 1.3 + 0.5)
        gone = [s for s in result.samples if s[1] == "gone" and s[2] != "-"]
        if len(gone) < 2:
            expect(f"too few samples after the unplug: {result.samples}")
        else:
            span_s = float(gone[-1][0]) - float(gone[0][0])
            cpu_s = (int(gone[-1][2]) - int(gone[0][2])) / CLOCK_TICKS_PER_S
            result.cpu_after_unplug = (cpu_s, span_s)
            if span_s < 0.5 or cpu_s > 0.1 * span_s:
                expect(f"updater used {cpu_s:.2f} s of CPU in {span_s:.2f} s after the unplug")

    if scenario.wake_s is not None:
        # Three unanswered frames, each given up after about 1.2 s, then the query.
        connected = result.transcript.arrival_of(screen.find("Connection OK."))
        versions = result.transcript.arrival_of(screen.find("Bootloader firmware version"))
        gap = None if connected is None or versions is None else versions - connected
        result.silent_wake_s = gap
        wanted = f"expected {scenario.wake_s[0]} to {scenario.wake_s[1]} s"
        if gap is None or gap < scenario.wake_s[0]:
            expect(f"{gap} s from Connection OK. to the versions, {wanted}")
        else:
            findings.time_bound(f"{gap:.2f} s from Connection OK. to the versions, {wanted}", connected, versions,
                                scenario.wake_s[1])


def check_device_side(scenario, result, update, expect):
    for key, wanted in scenario.summary.items():
        if result.summary.get(key) != wanted:
            expect(f"simulator summary {key!r}: {result.summary.get(key)!r}, expected {wanted!r}")
    blocks = (scenario.payload + 511) // 512
    sent = (update + bytes(blocks * 512))[:blocks * 512]
    image = result.image
    if scenario.image == "whole" and image != sent:
        expect(f"received {len(image)} bytes, not the {len(sent)} sent")
    if scenario.image == "some" and (not image or len(image) >= len(sent) or len(image) % 512 or
                                     not sent.startswith(image)):
        expect(f"received {len(image)} bytes, expected whole blocks of a part of the image")
    if scenario.image == "none" and image:
        expect(f"received {len(image)} bytes, expected none")
    # An exchange cannot take less than its bytes take on the simulator's paced line.
    median = result.summary.get("block exchange median")
    if scenario.image == "whole" and blocks >= 2 and \
            (median is None or float(median.split()[0]) < 0.99 * BLOCK_WIRE_MS):
        expect(f"block exchange median {median!r} below the wire time")


# --- the stage ---------------------------------------------------------------------------

# The stage's record, in the work directory's record/: each scenario's result and its first
# failure, kept whole even when its rerun passes (the failures, the rerun decision, the
# stalls, and its scratch directory: screen, wire log, console, reports, image).
PASSED, COUNTED, RUN_AGAIN = 0, 1, 3  # the judge's exit status


class StallWatch:
    """The rerun engine's stall monitor beside one boot; its log goes into the scratch
    directory, where the judge reads it."""

    def __init__(self, reruns, scratch):
        self.process = subprocess.Popen([reruns, "watch-stalls", os.path.join(scratch, "stalls.txt")],
                                        stdin=subprocess.PIPE)

    def stop(self):
        self.process.stdin.close()  # its input ends: it writes its log and ends
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def judge(reruns, record, name, attempt, scratch, findings):
    """The engine's verdict on one run (PASSED, COUNTED or RUN_AGAIN) and what it said."""
    said = subprocess.run([reruns, "judge", record, name, str(attempt), scratch] + findings.judge_arguments(),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    if said.returncode not in (PASSED, COUNTED, RUN_AGAIN):
        return COUNTED, f"    the judge failed (exit status {said.returncode}):\n{said.stdout}"
    return said.returncode, said.stdout.rstrip("\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", help="the g++ build directory (veltrik-sim, veltrik-fwu, veltrik_reruns)")
    parser.add_argument("--arch", choices=sorted(ARCHES), default="amd64", help="the guest's architecture")
    parser.add_argument("--package", help="the architecture's .deb, whose programs the guest runs (ARM guests)")
    parser.add_argument("--only", nargs="*", default=None, help="run only these scenarios")
    parser.add_argument("--keep", action="store_true", help="keep every scratch directory")
    parser.add_argument("--work", default=CACHE, help="where the static updater is built and failures kept")
    args = parser.parse_args()
    arch = ARCHES[args.arch]
    names = ARCH_SCENARIOS[arch.name]
    unknown = set(args.only or []) - set(names)
    if unknown:
        parser.error(f"no scenario {', '.join(sorted(unknown))} for {arch.name}; there are {', '.join(names)}")
    if (arch.name == "amd64") != (args.package is None):
        parser.error("the ARM guests run the programs of a --package, the PC a static build of its own")
    reruns = os.path.join(os.path.abspath(args.build), "tests", "support", "reruns", "veltrik_reruns")
    if not os.access(reruns, os.X_OK):
        log(f"USB stage FAILED: no {reruns}; build the target veltrik_reruns")
        return 1
    stage_started = time.monotonic()
    stage = "USB stage" + ("" if arch.name == "amd64" else f" ({arch.name})")
    record = os.path.join(args.work, "record" + arch.suffix)

    try:
        reason = why_not_here(arch)
        if reason:
            raise Skip(reason)
        package, kernel, modules = guest_kernel(arch)
        busybox = guest_busybox(arch)
    except Skip as skip:
        log(f"{stage} SKIPPED: {skip}")
        return SKIP
    scenarios = [s for s in SCENARIOS if s.name in names and (args.only is None or s.name in args.only)]
    subprocess.run([reruns, "clear", record], check=True)
    work = tempfile.mkdtemp(prefix="veltrik-usb-")
    try:
        if args.package is None:
            programs, libraries = static_programs(args.work), []
        else:
            programs, libraries = packaged_programs(os.path.abspath(args.package), arch, work)
        updates = {s.name: update_file(os.path.join(args.build, "veltrik-fwu"), work, s.payload, i + 1)
                   for i, s in enumerate(scenarios)}
        initramfs = os.path.join(work, "initramfs.cpio")
        make_initramfs(initramfs, modules, programs, updates, busybox, libraries)
    except Skip as skip:
        shutil.rmtree(work)
        log(f"{stage} SKIPPED: {skip}")
        return SKIP
    except (OSError, subprocess.SubprocessError) as failure:
        shutil.rmtree(work)
        log(f"{stage} FAILED while preparing the guest: {failure}")
        log(getattr(failure, "stdout", None) or "")
        return 1
    what = os.path.basename(args.package) if args.package else "a static build"
    log(f"{stage}: {package} ({os.path.basename(kernel)}), the updater of {what}, {len(scenarios)} scenarios, "
        f"one boot each")

    failed, boots, medians = [], [], []
    for scenario in scenarios:
        for attempt in itertools.count(1):
            scratch = tempfile.mkdtemp(prefix=f"{scenario.name}-", dir=work)
            watch = StallWatch(reruns, scratch)
            try:
                result = boot(arch, scenario, kernel, initramfs, args.build, scratch)
                findings = check(arch, scenario, result, updates[scenario.name])
            except (OSError, RuntimeError, subprocess.SubprocessError) as failure:
                result, findings = None, Findings([f"could not run: {failure}"])
            finally:
                watch.stop()
            verdict, said = judge(reruns, record, scenario.name, attempt, scratch, findings)
            if verdict != RUN_AGAIN:
                break
            log(said)
            shutil.rmtree(scratch, ignore_errors=True)
        notes = []
        if result is not None:
            if result.boot_s is not None:
                boots += [result.boot_s] if scenario.adapter else []
                notes.append(f"{scenario.bridge_line} ready {result.boot_s:.1f} s after boot" if scenario.adapter
                             else f"guest ready {result.boot_s:.1f} s after boot")
            notes.append(f"{result.wall_s:.1f} s in all")
            if scenario.container:
                notes.append(f"container /dev: {result.report.get('container dev', '?')}")
            if scenario.other_adapter:
                notes.append(f"drivers:{result.report.get('drivers', ' ?')}; "
                             f"{result.other_bytes} bytes on the other adapter")
            if scenario.sigterm_after:
                notes.append(f"SIGTERM {result.report.get('sigterm after', '?')}; latency timer "
                             f"{result.report.get('latency before', '?')} before, "
                             f"{result.report.get('latency after', '?')} after")
            if scenario.holder:
                notes.append(f"holder: {result.report.get('holder', '?')}")
            if scenario.doctor is not None:
                notes.append(f"veltrik-doctor as {scenario.user or 'root'}, exit status "
                             f"{result.report.get('doctor exit status', '?')}: "
                             f"{result.doctor[-1] if result.doctor else '(no report)'}")
            median = result.summary.get("block exchange median")
            if median and scenario.image == "whole" and scenario.summary.get("blocks refused") == "0":
                medians.append(float(median.split()[0]))
                notes.append(f"block exchange median {median}")
            if result.unplug_to_ending_s is not None:
                notes.append(f"ending {result.unplug_to_ending_s:.2f} s after the unplug")
            if result.cpu_after_unplug:
                notes.append("updater CPU after the unplug {:.2f} s in {:.2f} s".format(*result.cpu_after_unplug))
            if result.silent_wake_s is not None:
                notes.append(f"{result.silent_wake_s:.2f} s of silent wake")
        if verdict == COUNTED:
            failed.append(scenario.name)
            log(f"FAIL {scenario.name}: {'; '.join(notes)}")
            log(said)
        else:
            log(f"ok   {scenario.name}: {'; '.join(notes)}")
            if not args.keep:
                shutil.rmtree(scratch, ignore_errors=True)

    took = time.monotonic() - stage_started
    figures = f"{stage} took {took:.0f} s"
    if boots:
        figures += f"; boot to ttyUSB0 {sorted(boots)[len(boots) // 2]:.1f} s (median)"
    if medians:
        figures += f"; block exchange through ftdi_sio {medians[0]:.2f} ms against {BLOCK_WIRE_MS:.2f} ms of wire"
    log(figures)
    # The first failures' evidence and the closing line; fails when a scenario failed or more
    # than a quarter of them ran again.
    closed = subprocess.run([reruns, "close", record, "--stage", stage]).returncode
    if not failed and not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    else:
        log(f"scratch: {work}")
    return 1 if failed or closed != 0 else 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # so that finally blocks stop QEMU
    sys.exit(main())
