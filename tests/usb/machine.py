# SPDX-License-Identifier: MIT
"""One boot of the USB stage's guest against one veltrik-sim: QEMU with the emulated bridge
on the simulator's pseudo-terminal, the operator's keys typed into the guest's terminal,
the adapter taken away through QEMU's monitor, and everything the checks look at."""

import os
import re
import select
import socket
import subprocess
import time
import tty

UNPLUG = object()  # a step's action: take the adapter away through QEMU's monitor


class Transcript:
    """The guest terminal's output with the time each piece arrived."""

    def __init__(self, sock):
        self.sock, self.text, self.arrivals, self.closed = sock, "", [], False

    def pump(self, seconds):
        """Takes what has come within seconds; true when something did."""
        if self.closed:
            time.sleep(seconds)
            return False
        ready, _, _ = select.select([self.sock], [], [], seconds)
        if not ready:
            return False
        data = self.sock.recv(4096)
        if not data:
            self.closed = True  # QEMU has gone
            return False
        self.arrivals.append((len(self.text), time.monotonic()))
        self.text += data.decode("latin-1")
        return True

    def wait_for(self, wanted, since, seconds):
        """The index just past wanted, looked for from since on; -1 when it has not come."""
        give_up = time.monotonic() + seconds
        while wanted not in self.text[since:]:
            left = give_up - time.monotonic()
            if left <= 0 or self.closed:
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


def ahead_of_other_work():
    """In a child before its exec: run ahead of the machine's ordinary work (where allowed), so
    that the emulated machine and the simulator's paced line are not starved by unrelated
    processes; a stall of a few hundred milliseconds would split an echo over two driver
    reads, which the updater rightly takes for a failed exchange."""
    try:
        os.nice(-10)
    except OSError:
        pass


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
    """One command through QEMU's human monitor, sent once its prompt has been read; the
    moment it was sent."""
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
        sent_at = time.monotonic()
        answer = b""
        while b"(qemu) " not in answer:  # the echo of the command, any message, the prompt
            piece = monitor.recv(4096)
            if not piece:
                break
            answer += piece
        return sent_at
    finally:
        monitor.close()


class Boot:
    """One guest boot against one simulator: everything a scenario's checks look at."""

    def __init__(self):
        self.transcript, self.exit_code, self.report, self.summary = None, None, {}, {}
        self.samples, self.image, self.console, self.problems = [], b"", "", []
        self.doctor = []  # veltrik-doctor's report, line by line, when it ran first
        self.unplugged_at, self.boot_s, self.wall_s = None, None, None
        self.other_bytes = None  # what reached the other adapter's far end
        # Figures of particular scenarios, for the stage's notes.
        self.unplug_to_ending_s, self.cpu_after_unplug, self.silent_wake_s = None, None, None


def start_in_background(command, output):
    """A process of its own session, its output into the file output."""
    with open(output, "w") as out:
        return subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                start_new_session=True, preexec_fn=ahead_of_other_work)


def start_sim(build, scratch, options):
    sim = start_in_background([os.path.join(build, "tools", "veltrik-sim"), "--image",
                               os.path.join(scratch, "received.bin"), "--wire-log",
                               os.path.join(scratch, "wire.log")] + options, os.path.join(scratch, "sim.txt"))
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


def boot(arch, scenario, kernel, initramfs, build, scratch):
    result = Boot()
    sim = qemu = term = None
    monitor_path = os.path.join(scratch, "monitor.sock")
    term_path = os.path.join(scratch, "terminal.sock")
    report_path = os.path.join(scratch, "report.txt")
    started = time.monotonic()
    try:
        serial, terminal_line, report_line = arch.serial_arguments(os.path.join(scratch, "console.log"), report_path)
        command = [arch.qemu, "-accel", "tcg"] + arch.machine + [
                   "-m", "256", "-smp", "1", "-nodefaults",
                   "-display", "none", "-no-reboot", "-kernel", kernel, "-initrd", initramfs,
                   "-append", f"console={arch.console} panic=-1 veltrik.scenario={scenario.name} "
                              f"veltrik.adapter={1 if scenario.adapter else 0} "
                              f"veltrik.other={1 if scenario.other_adapter else 0} "
                              f"veltrik.container={1 if scenario.container else 0} "
                              f"veltrik.doctor={1 if scenario.doctor else 0} "
                              f"veltrik.terminal={terminal_line} veltrik.report={report_line} "
                              f"veltrik.debug_exit={1 if arch.debug_exit else 0}"
                              + (f" veltrik.sigterm_after={scenario.sigterm_after}" if scenario.sigterm_after else "")
                              + (f" veltrik.holder={scenario.holder}" if scenario.holder else "")
                              + (f" veltrik.user={scenario.user}" if scenario.user else ""),
                   "-chardev", f"socket,id=terminal,path={term_path},server=on,wait=on"] + serial + [
                   "-monitor", f"unix:{monitor_path},server=on,wait=off"]
        if arch.debug_exit:
            command += ["-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
        command += ["-device", "qemu-xhci,id=xhci"]
        if scenario.other_adapter:
            # Another maker's adapter, told apart by its serial number; whatever reaches its
            # far end is kept in a file.
            command += ["-chardev", f"file,id=other,path={os.path.join(scratch, 'other.bin')}",
                        "-device", "usb-serial,id=other_adapter,chardev=other,bus=xhci.0,serial=OTHER"]
        if scenario.adapter:
            sim, device = start_sim(build, scratch, scenario.sim_options)
            command += ["-chardev", f"serial,id=bridge,path={device}",
                        "-device", "usb-serial,id=adapter,chardev=bridge,bus=xhci.0,serial=BRIDGE"]
        qemu = start_in_background(command, os.path.join(scratch, "qemu.txt"))
        term = connect_unix(term_path, 10)
        result.transcript = transcript = Transcript(term)

        seen = 0
        for index, (wanted, action) in enumerate(scenario.steps):
            seen = transcript.wait_for(wanted, seen, 90 if index == 0 else 30)
            if seen < 0:
                result.problems.append(f"never saw {wanted!r}")
                break
            if action is UNPLUG:
                result.unplugged_at = monitor_command(monitor_path, "device_del adapter")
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
        elif found and found.group(1) == "doctor":
            result.doctor.append(found.group(2))
        elif found:
            result.report[found.group(1)] = found.group(2)
    console = os.path.join(scratch, "console.log")
    result.console = open(console, encoding="latin-1").read() if os.path.exists(console) else ""
    other = os.path.join(scratch, "other.bin")
    result.other_bytes = os.path.getsize(other) if os.path.exists(other) else None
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
