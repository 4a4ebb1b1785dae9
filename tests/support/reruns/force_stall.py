#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Holds a running stage still once, as a virtual machine's host holds its processors: in the
middle of the simulated device's echo, it stops veltrik-sim and the stall monitor beside it
(SIGSTOP) for a while, then lets them go on (SIGCONT). For showing the rerun rule at work
(see README.md); no test runs it.

usage: force_stall.py [--ms 400] [--case TEXT] [--after-bytes N] RUNNER_PID HOLD...
  RUNNER_PID  the stage's runner (ctest, usb_stage.py); its descendants are searched
  HOLD        what else to stop with the simulator: "parent" (the simulator's parent, whose
              threads watch for stalls: the GoogleTest runners) or a process name among the
              runner's descendants (veltrik_reruns: the USB stage's watch-stalls)
  --case      the simulator whose command line holds TEXT (its scratch directory names the case)
  --after-bytes  only once the simulator has written this many bytes
"""
import argparse
import os
import signal
import sys
import time


def descendants(root):
    """(pid, name) of every process below root."""
    below = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                parent = int(open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()[1])
                name = open(f"/proc/{entry}/comm").read().strip()
            except OSError:
                continue
            below.setdefault(parent, []).append((int(entry), name))
    found, todo = [], [root]
    while todo:
        for pid, name in below.get(todo.pop(), []):
            found.append((pid, name))
            todo.append(pid)
    return found


def written(pid):
    for row in open(f"/proc/{pid}/io"):
        if row.startswith("wchar:"):
            return int(row.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("runner", type=int)
    parser.add_argument("hold", nargs="+")
    parser.add_argument("--ms", type=int, default=400)
    parser.add_argument("--case", default="")
    parser.add_argument("--after-bytes", type=int, default=0)
    args = parser.parse_args()

    sim = None
    while sim is None:
        if not os.path.exists(f"/proc/{args.runner}"):
            sys.exit("force_stall: the runner ended before its simulator started")
        for pid, name in descendants(args.runner):
            try:
                if name == "veltrik-sim" and args.case in open(f"/proc/{pid}/cmdline").read():
                    sim = pid
            except OSError:
                pass
        time.sleep(0.02)
    # The echo is 512 bytes paced at 115,200 baud, about 44 ms, written in small pieces as they
    # fall due: more than 40 bytes within 5 ms is the middle of one.
    recent = []
    while True:
        try:
            now = written(sim)
        except OSError:
            sys.exit("force_stall: the simulator ended before an echo")
        recent = [sample for sample in recent if time.monotonic() - sample[0] <= 0.005] + [(time.monotonic(), now)]
        if now - recent[0][1] > 40 and now >= args.after_bytes:
            break
        time.sleep(0.0005)
    parent = int(open(f"/proc/{sim}/stat").read().rsplit(")", 1)[1].split()[1])
    held = [sim] + ([parent] if "parent" in args.hold else []) + \
        [pid for pid, name in descendants(args.runner) if name in args.hold and pid != sim]
    for pid in held:
        os.kill(pid, signal.SIGSTOP)
    stopped = time.monotonic()
    time.sleep(args.ms / 1000)
    for pid in reversed(held):
        os.kill(pid, signal.SIGCONT)
    print(f"force_stall: held {held} for {(time.monotonic() - stopped) * 1000:.0f} ms, from CLOCK_MONOTONIC "
          f"{int(stopped * 1e9)} ns, {now} bytes into the simulator's output", flush=True)


if __name__ == "__main__":
    main()
