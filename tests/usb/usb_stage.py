#!/usr/bin/env python3
"""The updater through the real Linux USB serial driver stack.

Boots a small Linux guest under QEMU (software emulation) with an emulated USB serial
adapter on an xHCI controller; the guest kernel's own usbserial and ftdi_sio drivers make
/dev/ttyUSB0 of it. The adapter's far end is veltrik-sim's pseudo-terminal on this host.
A static build of veltrik-update runs in the guest on a second serial port that is its
controlling terminal; this script types the operator's keys into that port and reads
the screen back. Each scenario is one boot, checked on:
  - the guest terminal's transcript and the updater's exit status (the debug-exit port,
    cross-checked with the guest's report),
  - the guest's report: the driver bound to ttyUSB0, the latency timer before, during and
    after the run, the terminal settings before and after, the keys left unread, the
    updater's CPU time,
  - what veltrik-sim saw: line settings per phase, frames, blocks, verdicts, the image.

usage: usb_stage.py BUILD_DIR [--only NAME ...] [--keep]
  BUILD_DIR holds veltrik-sim and veltrik-fwu (the g++ build). The guest kernel and the
  static updater are made under build/usb/. Exit status 0: every scenario passed; 1: one
  failed; 77: the stage cannot run here (the reason is printed).
"""

import argparse
import lzma
import os
import random
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import tty
import zlib

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CACHE = os.path.join(REPO, "build", "usb")
GUEST_INIT = os.path.join(REPO, "tests", "usb", "guest_init.sh")
BUSYBOX = "/bin/busybox"
QEMU = "qemu-system-x86_64"
MODULES = ["usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio"]
SKIP = 77

# The console change that leaves the key ending a run unread in the terminal: once it is
# in, the guest must read that key back after the updater has ended.
KEY_LEFT_IN_TERMINAL = True

CLOCK_TICKS_PER_S = 100  # the guest's USER_HZ, the unit of /proc/PID/stat's CPU times
BLOCK_WIRE_MS = 1026 * 10 * 1000 / 115200  # block, echo, verdict, status at 115,200 baud
LATENCY_EARLIER = "9"  # the guest sets this before each run
LATENCY_LOW = "1"


class Skip(Exception):
    pass


def log(text):
    print(text, flush=True)


def run(command, **kwargs):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=kwargs.pop("timeout", 600), **kwargs).stdout


# --- what the guest boots ---------------------------------------------------------------

def kernel_package():
    """The package that Debian's current amd64 kernel is in, e.g. linux-image-6.1.0-58-amd64."""
    for attempt in range(2):
        try:
            found = re.search(r"Depends: (linux-image-[0-9][^\s]*-amd64)\b",
                              run(["apt-cache", "depends", "linux-image-amd64"], timeout=120))
        except (OSError, subprocess.SubprocessError):
            found = None
        if found:
            return found.group(1)
        if attempt == 0 and os.geteuid() == 0:
            subprocess.run(["apt-get", "update", "-qq"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=300, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    return None


def uncompressed_kernel(bzimage):
    """The ELF kernel inside a bzImage (QEMU boots it by its PVH entry, about twice as fast
    under emulation), or None when its compression is not one we unpack."""
    data = open(bzimage, "rb").read()
    formats = [(b"\xfd7zXZ\x00", lambda d: lzma.LZMADecompressor().decompress(d)),
               (b"\x1f\x8b\x08", lambda d: zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(d))]
    for magic, unpack in formats:
        at = data.find(magic)
        while at >= 0:
            try:
                elf = unpack(data[at:])
                if elf[:4] == b"\x7fELF":
                    return elf
            except (lzma.LZMAError, zlib.error, EOFError):
                pass
            at = data.find(magic, at + 1)
    return None


def guest_kernel():
    """Kernel and driver modules from Debian's kernel package, fetched and unpacked once into
    build/usb/kernel/PACKAGE/ (never installed on this machine)."""
    root = os.path.join(CACHE, "kernel")
    package = kernel_package()
    if package is None:
        cached = sorted(d for d in os.listdir(root) if os.path.exists(os.path.join(root, d, "complete"))) \
            if os.path.isdir(root) else []
        if not cached:
            raise Skip("apt-cache knows no linux-image-amd64 package and no kernel is cached")
        package = cached[-1]
    home = os.path.join(root, package)
    if not os.path.exists(os.path.join(home, "complete")):
        shutil.rmtree(home, ignore_errors=True)
        download = os.path.join(home, "download")
        os.makedirs(download)
        log(f"fetching {package} (once; kept in {home})")
        try:
            run(["apt-get", "download", package], cwd=download)
        except subprocess.CalledProcessError as failure:
            raise Skip(f"apt-get download {package} failed: {failure.stdout.strip()[-300:]}")
        deb = [f for f in os.listdir(download) if f.endswith(".deb")][0]
        unpacked = os.path.join(home, "unpacked")
        run(["dpkg-deb", "-x", os.path.join(download, deb), unpacked])
        boot = os.path.join(unpacked, "boot")
        bzimage = os.path.join(boot, [f for f in os.listdir(boot) if f.startswith("vmlinuz-")][0])
        elf = uncompressed_kernel(bzimage)
        shutil.copy(bzimage, os.path.join(home, "bzImage"))
        if elf is not None:
            open(os.path.join(home, "vmlinux"), "wb").write(elf)
        os.makedirs(os.path.join(home, "modules"))
        for directory, _, files in os.walk(os.path.join(unpacked, "lib", "modules")):
            for name in files:
                for module in MODULES:
                    target = os.path.join(home, "modules", module + ".ko")
                    if name == module + ".ko":
                        shutil.copy(os.path.join(directory, name), target)
                    elif name == module + ".ko.xz":
                        open(target, "wb").write(lzma.decompress(open(os.path.join(directory, name), "rb").read()))
        missing = [m for m in MODULES if not os.path.exists(os.path.join(home, "modules", m + ".ko"))]
        if missing:
            raise Skip(f"{package} has no module {', '.join(missing)}")
        shutil.rmtree(unpacked)
        shutil.rmtree(download)
        open(os.path.join(home, "complete"), "w").write(package + "\n")
        for other in os.listdir(root):
            if other != package:
                shutil.rmtree(os.path.join(root, other), ignore_errors=True)
    kernel = os.path.join(home, "vmlinux")
    return package, kernel if os.path.exists(kernel) else os.path.join(home, "bzImage"), os.path.join(home, "modules")


def static_updater():
    """veltrik-update linked statically, so that it runs in a guest with no C library."""
    build = os.path.join(CACHE, "static")
    if not os.path.exists(os.path.join(build, "build.ninja")):
        run(["cmake", "-S", REPO, "-B", build, "-G", "Ninja", "-DCMAKE_CXX_COMPILER=g++",
             "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DVELTRIK_TESTS=OFF", "-DVELTRIK_BENCHMARKS=OFF",
             "-DCMAKE_EXE_LINKER_FLAGS=-static"])
    run(["cmake", "--build", build, "--target", "veltrik-update"])
    return os.path.join(build, "veltrik-update")


def cpio_newc(entries):
    """An initramfs archive of (path, mode, data, device) rows."""
    out = bytearray()
    for number, (path, mode, data, device) in enumerate(entries + [("TRAILER!!!", 0, b"", (0, 0))], 1):
        name = path.encode() + b"\0"
        fields = (number, mode, 0, 0, 1, 0, len(data), 0, 0, device[0], device[1], len(name), 0)
        out += b"070701" + "".join(f"{v:08X}" for v in fields).encode() + name
        out += b"\0" * (-len(out) % 4) + data
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


def make_initramfs(path, modules, updater, update_files):
    directory = stat.S_IFDIR | 0o755
    entries = [("bin", directory, b"", (0, 0)), ("dev", directory, b"", (0, 0)),
               ("dev/console", stat.S_IFCHR | 0o600, b"", (5, 1)), ("lib", directory, b"", (0, 0)),
               ("lib/modules", directory, b"", (0, 0)), ("scenarios", directory, b"", (0, 0))]
    entries.append(("init", stat.S_IFREG | 0o755, open(GUEST_INIT, "rb").read(), (0, 0)))
    entries.append(("bin/busybox", stat.S_IFREG | 0o755, open(BUSYBOX, "rb").read(), (0, 0)))
    entries.append(("veltrik-update", stat.S_IFREG | 0o755, open(updater, "rb").read(), (0, 0)))
    for module in MODULES:
        entries.append((f"lib/modules/{module}.ko", stat.S_IFREG | 0o644,
                        open(os.path.join(modules, module + ".ko"), "rb").read(), (0, 0)))
    for name, data in update_files.items():
        entries.append((f"scenarios/{name}", directory, b"", (0, 0)))
        entries.append((f"scenarios/{name}/Veltrik.fwu", stat.S_IFREG | 0o644, data, (0, 0)))
    open(path, "wb").write(cpio_newc(entries))


def why_not_here():
    if shutil.which(QEMU) is None:
        return f"{QEMU} is not installed (Debian package qemu-system-x86)"
    if not os.path.exists(BUSYBOX) or b"ld-linux" in open(BUSYBOX, "rb").read(4096 * 4):
        return f"no static {BUSYBOX} (Debian package busybox-static)"
    try:
        devices = run([QEMU, "-nodefaults", "-machine", "none", "-device", "help"], timeout=60)
    except (OSError, subprocess.SubprocessError) as failure:
        return f"{QEMU} does not run: {failure}"
    for device in ("qemu-xhci", "usb-serial", "isa-debug-exit"):
        if f'"{device}"' not in devices:
            return f"{QEMU} has no {device} device"
    for tool in ("apt-get", "apt-cache", "dpkg-deb", "cmake"):
        if shutil.which(tool) is None:
            return f"{tool} is missing"
    return None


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

UNPLUG = object()  # a step's action: take the adapter away through QEMU's monitor


class Scenario:
    def __init__(self, name, payload, steps, start, end, status, image, summary=None, sim_options=(),
                 adapter=True, ending_key=None):
        self.name, self.payload, self.steps = name, payload, steps
        self.start, self.end, self.status, self.image = start, end, status, image
        self.summary, self.sim_options = summary or {}, list(sim_options)
        self.adapter = adapter
        self.ending_key = ending_key  # the key that ended the run, left in the terminal


SCENARIOS = [
    Scenario("complete_update", 20000, [(PROMPT, "y"), (PRESS_ANY_KEY, " ")], CONFIRMED, SUCCESS_END, 1, "whole",
             dict(ALL_LINES, **{"wake frames": "1", "version queries": "1", "erase commands": "1",
                                "block exchanges": "40", "blocks accepted": "40", "blocks refused": "0",
                                "verdicts FF (echo differs)": "0", "stray bytes": "0"}), ending_key=" "),
    Scenario("silent_wake", 1000, [(PROMPT, "Y"), (PRESS_ANY_KEY, "q")], CONFIRMED, SUCCESS_END, 1, "whole",
             dict(ALL_LINES, **{"wake frames": "3", "version queries": "1", "block exchanges": "2"}),
             sim_options=["--wake-silent", "3"], ending_key="q"),
    Scenario("refused_blocks_and_corrupted_echoes", 6000, [(PROMPT, "y"), (PRESS_ANY_KEY, " ")], CONFIRMED,
             SUCCESS_END, 1, "whole",
             dict(ALL_LINES, **{"block exchanges": "16", "blocks accepted": "12", "blocks refused": "4",
                                "verdicts FF (echo differs)": "2", "verdicts 01 (echo equal)": "14"}),
             sim_options=["--refuse", "1,4-5,9", "--bad-echo", "2,6", "--bad-echo-byte", "511"], ending_key=" "),
    Scenario("key_press_during_transfer", 60000, [(PROMPT, "y"), ("Load: 5 %", "x")], CONFIRMED, ABORTED_END, 0,
             "some", dict(ALL_LINES, **{"blocks refused": "0", "stray bytes": "0"}), ending_key="x"),
    Scenario("adapter_unplugged_mid_transfer", 60000, [(PROMPT, "y"), ("Load: 5 %", UNPLUG), (PRESS_ANY_KEY, " ")],
             CONFIRMED, FAILURE_END, 0, "some", dict(ALL_LINES, **{"blocks refused": "0"}), ending_key=" "),
    Scenario("no_adapter", 5000, [(PRESS_ANY_KEY, " ")], NOT_FOUND, "", 0, "none", adapter=False, ending_key=" "),
]


def update_file(fwu, scratch, payload, seed):
    firmware = os.path.join(scratch, f"firmware-{seed}.bin")
    rng = random.Random(seed)
    open(firmware, "wb").write(bytes(rng.randrange(256) for _ in range(payload)))
    out = os.path.join(scratch, f"update-{seed}.fwu")
    run([fwu, "pack", firmware, "2.1", "-o", out])
    return open(out, "rb").read()


# --- one boot -----------------------------------------------------------------------------

class Transcript:
    """The guest terminal's output with the time each piece arrived."""

    def __init__(self, sock):
        self.sock, self.text, self.arrivals = sock, "", []

    def pump(self, seconds):
        ready, _, _ = select.select([self.sock], [], [], seconds)
        if ready:
            data = self.sock.recv(4096)
            if data:
                self.arrivals.append((len(self.text), time.monotonic()))
                self.text += data.decode("latin-1")
                return True
        return False

    def wait_for(self, wanted, since, seconds):
        give_up = time.monotonic() + seconds
        while wanted not in self.text[since:]:
            left = give_up - time.monotonic()
            if left <= 0:
                return -1
            self.pump(min(left, 0.2))
        return self.text.index(wanted, since) + len(wanted)

    def arrival_of(self, index):
        moment = None
        for start, at in self.arrivals:
            if start > index:
                break
            moment = at
        return moment


def stop_process(process, seconds=5):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def connect_unix(path, seconds):
    give_up = time.monotonic() + seconds
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            return sock
        except OSError:
            sock.close()
            if time.monotonic() > give_up:
                raise
            time.sleep(0.05)


def monitor_command(path, command):
    """One command through QEMU's human monitor: it is taken once the prompt has been read."""
    monitor = connect_unix(path, 5)
    try:
        monitor.settimeout(5)
        answer = b""
        while not answer.endswith(b"(qemu) "):
            piece = monitor.recv(4096)
            if not piece:
                raise RuntimeError("the monitor closed")
            answer += piece
        monitor.sendall(command.encode() + b"\n")
        answer = b""
        while b"(qemu) " not in answer:  # the echo of the command, any message, the prompt
            piece = monitor.recv(4096)
            if not piece:
                break
            answer += piece
        return answer.decode("latin-1")
    finally:
        monitor.close()


class Boot:
    """One guest boot against one simulator: everything a scenario's checks look at."""

    def __init__(self):
        self.transcript, self.exit_code, self.report, self.summary = None, None, {}, {}
        self.samples, self.image, self.console, self.problems = [], b"", "", []
        self.unplugged_at, self.boot_s, self.wall_s = None, None, None


def start_sim(build, scratch, options):
    sim_out = open(os.path.join(scratch, "sim.txt"), "w")
    sim = subprocess.Popen([os.path.join(build, "tools", "veltrik-sim"), "--image",
                            os.path.join(scratch, "received.bin")] + options,
                           stdout=sim_out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                           start_new_session=True)
    give_up = time.monotonic() + 5
    while time.monotonic() < give_up:
        found = re.search(r"bootloader on (\S+)", open(os.path.join(scratch, "sim.txt")).read())
        if found:
            # QEMU sets the speed and framing on the slave and clears only the flags it knows
            # of: make it wholly raw first, so that nothing QEMU leaves translates a byte.
            fd = os.open(found.group(1), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            tty.setraw(fd)
            os.close(fd)
            return sim, found.group(1)
        if sim.poll() is not None:
            break
        time.sleep(0.02)
    stop_process(sim)
    raise RuntimeError("veltrik-sim did not start")


def boot(scenario, kernel, initramfs, build, scratch):
    result = Boot()
    sim = qemu = term = None
    monitor_path = os.path.join(scratch, "monitor.sock")
    term_path = os.path.join(scratch, "terminal.sock")
    report_path = os.path.join(scratch, "report.txt")
    started = time.monotonic()
    try:
        command = [QEMU, "-accel", "tcg", "-machine", "pc", "-m", "256", "-smp", "1", "-nodefaults",
                   "-display", "none", "-no-reboot", "-kernel", kernel, "-initrd", initramfs,
                   "-append", f"console=ttyS0 panic=-1 veltrik.scenario={scenario.name} "
                              f"veltrik.adapter={1 if scenario.adapter else 0}",
                   "-serial", "file:" + os.path.join(scratch, "console.log"),
                   "-chardev", f"socket,id=terminal,path={term_path},server=on,wait=on",
                   "-serial", "chardev:terminal",
                   "-serial", "file:" + report_path,
                   "-monitor", f"unix:{monitor_path},server=on,wait=off",
                   "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
                   "-device", "qemu-xhci,id=xhci"]
        if scenario.adapter:
            sim, device = start_sim(build, scratch, scenario.sim_options)
            command += ["-chardev", f"serial,id=bridge,path={device}",
                        "-device", "usb-serial,id=adapter,chardev=bridge,bus=xhci.0"]
        qemu = subprocess.Popen(command, stdout=open(os.path.join(scratch, "qemu.txt"), "w"),
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        term = connect_unix(term_path, 10)
        result.transcript = transcript = Transcript(term)

        seen = 0
        for index, (wanted, action) in enumerate(scenario.steps):
            seen = transcript.wait_for(wanted, seen, 90 if index == 0 else 30)
            if seen < 0:
                result.problems.append(f"never saw {wanted!r}")
                break
            if action is UNPLUG:
                monitor_command(monitor_path, "device_del adapter")
                result.unplugged_at = time.monotonic()
            else:
                term.sendall(action.encode())

        # The guest reports and ends the machine; keep reading, or QEMU would block on the port.
        give_up = time.monotonic() + 30
        while qemu.poll() is None and time.monotonic() < give_up:
            transcript.pump(0.1)
        while transcript.pump(0):
            pass
        if qemu.poll() is None:
            result.problems.append("the guest did not end within 30 s")
        result.exit_code = qemu.poll()
    finally:
        result.wall_s = time.monotonic() - started
        if term is not None:
            term.close()
        stop_process(qemu)
        stop_process(sim)  # last: QEMU may block while its end of the line is not read

    for row in open(report_path, encoding="latin-1") if os.path.exists(report_path) else []:
        found = re.match(r"veltrik-guest: ([^:]+): ?(.*)", row.rstrip("\r\n"))
        if found and found.group(1) == "sample":
            result.samples.append(found.group(2).split())
        elif found:
            result.report[found.group(1)] = found.group(2)
    console = os.path.join(scratch, "console.log")
    result.console = open(console, encoding="latin-1").read() if os.path.exists(console) else ""
    if "ready at" in result.report:
        result.boot_s = float(result.report["ready at"])
    if sim is not None:
        for row in open(os.path.join(scratch, "sim.txt")):
            if ": " in row:
                key, value = row.rstrip("\n").split(": ", 1)
                result.summary[key] = value
        received = os.path.join(scratch, "received.bin")
        result.image = open(received, "rb").read() if os.path.exists(received) else b""
    return result


# --- checks -------------------------------------------------------------------------------

def progress_figures(text):
    """The figures of the progress rows that make up text, or None when it holds anything else."""
    figures = []
    for piece in text.split("\r")[1:] if text.startswith("\r") else ([] if not text else [None]):
        found = re.fullmatch(r"Load: (\d{1,2}) %", piece or "")
        if not found:
            return None
        figures.append(int(found.group(1)))
    return figures


def check(scenario, result, update):
    problems = list(result.problems)
    expect = problems.append
    screen = result.transcript.text if result.transcript else ""

    # Exit status: the debug-exit port, and the guest's own line.
    guest_failure = result.report.get("guest failure")
    if guest_failure:
        expect(f"the guest failed: {guest_failure}")
    if result.exit_code != 2 * (scenario.status + 1) + 1:
        expect(f"machine exit code {result.exit_code}, expected {2 * (scenario.status + 1) + 1}")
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
        elif scenario.image == "whole" and figures[-1] != ((scenario.payload - 1) // 512 * 512 * 100) // scenario.payload:
            expect(f"last progress figure {figures[-1]}")

    # The terminal: settings kept, and the key that ended the run left for the next reader.
    before, after = result.report.get("terminal before"), result.report.get("terminal after")
    if not before or before != after:
        expect(f"terminal settings before {before!r}, after {after!r}")
    leftover = result.report.get("leftover keys", "")
    if KEY_LEFT_IN_TERMINAL and scenario.ending_key is not None and leftover != scenario.ending_key.encode().hex():
        expect(f"keys left in the terminal: {leftover!r}, expected {scenario.ending_key.encode().hex()!r}")

    if scenario.adapter:
        check_adapter(scenario, result, expect)
        check_device_side(scenario, result, update, expect)
    elif "usb-serial" in result.console or "ttyUSB" in result.console:
        expect("a USB serial device appeared without an adapter")
    return problems


def check_adapter(scenario, result, expect):
    if result.report.get("driver") != "ftdi_sio" or "now attached to ttyUSB0" not in result.console:
        expect(f"ttyUSB0 not bound to ftdi_sio (driver {result.report.get('driver')!r})")
    # The latency timer: the earlier value before, low while the updater holds the line,
    # the earlier value again after (unless the adapter is gone).
    if result.report.get("latency before") != LATENCY_EARLIER:
        expect(f"latency timer before the run {result.report.get('latency before')!r}")
    values = [sample[1] for sample in result.samples]
    if LATENCY_LOW not in values:
        expect(f"the latency timer was never low during the run: {values}")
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
        if at is None or not 0 <= at - result.unplugged_at <= 1.3 + 0.5:
            expect(f"exchange-failure ending {result.unplug_to_ending_s} s after the unplug")
        gone = [s for s in result.samples if s[1] == "gone" and s[2] != "-"]
        if len(gone) < 2:
            expect(f"too few samples after the unplug: {result.samples}")
        else:
            span_s = float(gone[-1][0]) - float(gone[0][0])
            cpu_s = (int(gone[-1][2]) - int(gone[0][2])) / CLOCK_TICKS_PER_S
            result.cpu_after_unplug = (cpu_s, span_s)
            if span_s < 0.5 or cpu_s > 0.1 * span_s:
                expect(f"updater used {cpu_s:.2f} s of CPU in {span_s:.2f} s after the unplug")

    if scenario.name == "silent_wake":
        # Three unanswered frames, each given up after about 1.2 s, then the query.
        connected = result.transcript.arrival_of(screen.find("Connection OK."))
        versions = result.transcript.arrival_of(screen.find("Bootloader firmware version"))
        gap = None if connected is None or versions is None else versions - connected
        result.silent_wake_s = gap
        if gap is None or not 3 * 1.0 <= gap <= 3 * 1.3 + 1.5:
            expect(f"{gap} s from Connection OK. to the versions, expected about 3.6 s")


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
    median = result.summary.get("block exchange median")
    if scenario.image == "whole" and blocks >= 2 and (median is None or float(median.split()[0]) < 0.99 * BLOCK_WIRE_MS):
        expect(f"block exchange median {median!r} below the wire time")


# --- the stage ----------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", help="the g++ build directory (veltrik-sim, veltrik-fwu)")
    parser.add_argument("--only", nargs="*", default=None, help="run only these scenarios")
    parser.add_argument("--keep", action="store_true", help="keep every scratch directory")
    args = parser.parse_args()
    stage_started = time.monotonic()

    try:
        reason = why_not_here()
        if reason:
            raise Skip(reason)
        package, kernel, modules = guest_kernel()
    except Skip as skip:
        log(f"USB stage SKIPPED: {skip}")
        return SKIP
    scenarios = [s for s in SCENARIOS if args.only is None or s.name in args.only]
    work = tempfile.mkdtemp(prefix="veltrik-usb-")
    try:
        updater = static_updater()
        updates = {s.name: update_file(os.path.join(args.build, "veltrik-fwu"), work, s.payload, i + 1)
                   for i, s in enumerate(scenarios)}
        initramfs = os.path.join(work, "initramfs.cpio")
        make_initramfs(initramfs, modules, updater, updates)
    except (OSError, subprocess.SubprocessError) as failure:
        shutil.rmtree(work)
        log(f"USB stage FAILED while preparing the guest: {failure}")
        log(getattr(failure, "stdout", None) or "")
        return 1
    log(f"USB stage: {package} ({os.path.basename(kernel)}), {len(scenarios)} scenarios, one boot each")

    failed, boots, medians = [], [], []
    for scenario in scenarios:
        scratch = tempfile.mkdtemp(prefix=f"{scenario.name}-", dir=work)
        try:
            result = boot(scenario, kernel, initramfs, args.build, scratch)
            problems = check(scenario, result, updates[scenario.name])
        except (OSError, RuntimeError, subprocess.SubprocessError) as failure:
            result, problems = None, [f"could not run: {failure}"]
        notes = []
        if result is not None:
            if result.boot_s is not None:
                boots.append(result.boot_s)
                notes.append(f"ttyUSB0 ready {result.boot_s:.1f} s after boot" if scenario.adapter
                             else f"guest ready {result.boot_s:.1f} s after boot")
            notes.append(f"{result.wall_s:.1f} s in all")
            median = result.summary.get("block exchange median")
            if median and scenario.image == "whole" and scenario.summary.get("blocks refused") == "0":
                medians.append(float(median.split()[0]))
                notes.append(f"block exchange median {median}")
            if getattr(result, "unplug_to_ending_s", None) is not None:
                notes.append(f"ending {result.unplug_to_ending_s:.2f} s after the unplug")
            if getattr(result, "cpu_after_unplug", None):
                notes.append("updater CPU after the unplug {:.2f} s in {:.2f} s".format(*result.cpu_after_unplug))
            if getattr(result, "silent_wake_s", None) is not None:
                notes.append(f"{result.silent_wake_s:.2f} s of silent wake")
        if problems:
            failed.append(scenario.name)
            log(f"FAIL {scenario.name}: {'; '.join(notes)}")
            for problem in problems:
                log(f"    {problem}")
            log(f"    kept: {scratch}")
        else:
            log(f"ok   {scenario.name}: {'; '.join(notes)}")
            if not args.keep:
                shutil.rmtree(scratch, ignore_errors=True)

    took = time.monotonic() - stage_started
    summary = f"USB stage: {len(scenarios) - len(failed)} passed, {len(failed)} failed, {took:.0f} s"
    if boots:
        summary += f"; boot to ttyUSB0 {sorted(boots)[len(boots) // 2]:.1f} s (median)"
    if medians:
        summary += f"; block exchange through ftdi_sio {medians[0]:.2f} ms against {BLOCK_WIRE_MS:.2f} ms of wire"
    log(summary)
    if not failed and not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    else:
        log(f"scratch: {work}")
    return 1 if failed else 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # so that finally blocks stop QEMU
    sys.exit(main())
