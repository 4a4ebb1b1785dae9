#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Whole-process figures: the real updater (through the demo entry point, which differs from
the product only in the line it opens) in a terminal of its own, against veltrik-sim on a
pseudo-terminal.

  transfer   a paced update of a few hundred blocks at 115,200 baud: transfer time over pure
             wire time (1,026 bytes a block: block, echo, verdict, status; 10 bits a byte)
  idle       the updater's CPU while it waits: a silent wake (three unanswered frames), and
             an erase whose second reply comes after 4.9 s
  pause      the file-missing ending's pause of one second: from its text to the end of the
             real veltrik-update
  memory     peak resident memory of a full 5,000,000-byte update (unpaced)
  heap       heap allocations of whole runs of 10 and 1,000 blocks (heaptrack): the same
             count means none per block

Usage: bench/whole_process.py [BUILD_DIR]   (default build/gcc)
"""

import os
import pty
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/gcc")
SIM = os.path.join(BUILD, "tools", "veltrik-sim")
DEMO = os.path.join(BUILD, "tools", "veltrik-demo")
FWU = os.path.join(BUILD, "veltrik-fwu")
UPDATE = os.path.join(BUILD, "veltrik-update")
WIRE_BYTES_PER_BLOCK = 1026


def make_update_file(directory, payload_bytes):
    firmware = os.path.join(directory, "firmware.bin")
    with open(firmware, "wb") as f:
        f.write(os.urandom(payload_bytes))
    subprocess.run([FWU, "pack", "--force", firmware, "2.1"], cwd=directory, check=True,
                   stdout=subprocess.DEVNULL)


class Sim:
    def __init__(self, directory, options):
        self.link = os.path.join(directory, "ttyUSB0")
        self.process = subprocess.Popen([SIM, "--link", self.link] + options,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        for _ in range(100):
            if os.path.islink(self.link):
                return
            time.sleep(0.05)
        raise RuntimeError("veltrik-sim did not start")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        out, _ = self.process.communicate(timeout=10)
        return out.decode(errors="replace")


def run_in_terminal(argv, directory, answers):
    """Runs argv in a terminal of its own; answers is a list of (screen text, keys). Returns
    (screen, exit status, CPU seconds, peak RSS in KiB, {screen text: time first seen}).
    The peak RSS includes the forked Python process from before its exec."""
    pid, master = pty.fork()
    if pid == 0:
        os.chdir(directory)
        os.execv(argv[0], argv)
    screen = b""
    seen = {}
    pending = list(answers)
    watch = [b"Erase OK.", b"FirmWare update OK.", b"Do you want", b"Connection OK.", b"Update-file not found."]
    while True:
        ready, _, _ = select.select([master], [], [], 60)
        if not ready:
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        now = time.monotonic()
        screen += chunk
        for text in watch:
            if text in screen and text not in seen:
                seen[text] = now
        while pending and pending[0][0].encode() in screen:
            os.write(master, pending.pop(0)[1].encode())
    _, status, usage = os.wait4(pid, 0)
    os.close(master)
    cpu = usage.ru_utime + usage.ru_stime
    return screen.decode(errors="replace"), os.waitstatus_to_exitcode(status), cpu, usage.ru_maxrss, seen


def transfer(directory, blocks=300):
    make_update_file(directory, blocks * 512)
    sim = Sim(directory, ["--baud", "115200"])
    _, status, cpu, _, seen = run_in_terminal(
        [DEMO, sim.link], directory, [("(Y or N)? ", "y"), ("Press any key", "q")])
    median = re.search(r"block exchange median: (\S+ ms)", sim.stop())
    took = seen[b"FirmWare update OK."] - seen[b"Erase OK."]
    wire = blocks * WIRE_BYTES_PER_BLOCK * 10 / 115200
    print(f"transfer: {blocks} blocks at 115,200 baud: {took:.3f} s, pure wire time {wire:.3f} s, "
          f"ratio {took / wire:.4f}; block exchange median {median.group(1) if median else '?'}; "
          f"updater CPU {cpu:.3f} s ({100 * cpu / took:.2f} % of the transfer); exit status {status}")


def idle(directory):
    make_update_file(directory, 512)
    sim = Sim(directory, ["--wake-silent", "3"])
    started = time.monotonic()
    _, status, cpu, _, seen = run_in_terminal([DEMO, sim.link], directory, [("(Y or N)? ", "n")])
    sim.stop()
    wall = seen[b"Do you want"] - started
    print(f"silent wake: {wall:.2f} s from start to the prompt, updater CPU {cpu * 1000:.1f} ms for the "
          f"whole run ({100 * cpu / wall:.3f} % of the wait); exit status {status}")

    sim = Sim(directory, ["--erase-replies", "0F@2,F0@4900"])
    _, status, cpu, _, seen = run_in_terminal(
        [DEMO, sim.link], directory, [("(Y or N)? ", "y"), ("Press any key", "q")])
    sim.stop()
    wall = seen[b"Erase OK."] - seen[b"Do you want"]
    print(f"erase wait: {wall:.2f} s from the prompt to 'Erase OK.', updater CPU {cpu * 1000:.1f} ms for "
          f"the whole run ({100 * cpu / wall:.3f} % of the wait); exit status {status}")


def memory(directory):
    make_update_file(directory, 5_000_000 - 4)
    sim = Sim(directory, ["--baud", "0"])
    # The peak is measured by /usr/bin/time around the updater alone: the rusage of the
    # forked child would include this Python process from before its exec.
    peak = os.path.join(directory, "peak")
    _, status, cpu, _, _ = run_in_terminal(
        ["/usr/bin/time", "-f", "%M", "-o", peak, DEMO, sim.link], directory,
        [("(Y or N)? ", "y"), ("Press any key", "q")])
    sim.stop()
    with open(peak) as f:
        rss = int(f.read().split()[-1])
    print(f"memory: full 5,000,000-byte update (9,766 blocks, unpaced): peak resident {rss / 1024:.2f} MiB, "
          f"updater CPU {cpu:.2f} s; exit status {status}")


def heap(directory):
    if not shutil.which("heaptrack"):
        print("heap: heaptrack is not installed (apt-get install heaptrack)")
        return
    counts = {}
    for blocks in (10, 1000):
        make_update_file(directory, blocks * 512)
        sim = Sim(directory, ["--baud", "0"])
        data = os.path.join(directory, f"heap-{blocks}")
        run_in_terminal(["/usr/bin/heaptrack", "-o", data, DEMO, sim.link], directory,
                        [("(Y or N)? ", "y"), ("Press any key", "q")])
        sim.stop()
        recorded = [f for f in os.listdir(directory) if f.startswith(f"heap-{blocks}")][0]
        report = subprocess.run(["heaptrack_print", os.path.join(directory, recorded)],
                                capture_output=True, text=True).stdout
        found = re.search(r"total runtime.*?\ncalls to allocation functions: (\d+)", report, re.S) or \
            re.search(r"calls to allocation functions: (\d+)", report)
        counts[blocks] = int(found.group(1)) if found else None
    print(f"heap: allocation calls in a whole run: {counts[10]} with 10 blocks, {counts[1000]} with "
          f"1,000 blocks" + (" (none per block)" if counts[10] == counts[1000] else ""))


def pause(directory):
    empty = os.path.join(directory, "empty")
    os.mkdir(empty)
    screen, status, _, _, seen = run_in_terminal([UPDATE], empty, [])
    ended = time.monotonic()
    shown = seen.get(b"Update-file not found.")
    took = f"{(ended - shown) * 1000:.0f} ms" if shown is not None else "? (no text: " + repr(screen) + ")"
    print(f"file-missing ending: {took} from its text to the end of the process; exit status {status}")


def main():
    for tool in (SIM, DEMO, FWU, UPDATE):
        if not os.access(tool, os.X_OK):
            sys.exit(f"{tool} is missing: build first (./dev bench builds)")
    with tempfile.TemporaryDirectory(prefix="veltrik-bench-") as directory:
        transfer(directory)
        idle(directory)
        pause(directory)
        memory(directory)
        heap(directory)


if __name__ == "__main__":
    main()
