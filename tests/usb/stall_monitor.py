# SPDX-License-Identifier: MIT
"""Notes when this machine stands still.

A virtual machine's processors are sometimes held by its host for a tenth of a second or
more. QEMU, the guest's timers and veltrik-sim all stop for that time; a device held in the
middle of a reply makes the updater's 300 ms reads come back short, as a real device that
paused would.

One thread per processor, bound to it, sleeps 2 ms at a time and notes how much later than
asked it woke. Every late wake-up beyond a few milliseconds is kept as a stall: when it began
and ended on CLOCK_MONOTONIC (the clock of veltrik-sim's wire log) and on which processor, so
that the stage can tell whether a stall overlapped what failed.
"""

import os
import threading
import time

NAP_NS = 2_000_000
NOTED_FROM_NS = 5_000_000  # later wake-ups up to this are ordinary scheduling


class Stall:
    def __init__(self, from_ns, to_ns, cpu):
        self.from_ns, self.to_ns, self.cpu = from_ns, to_ns, cpu

    def ms(self):
        return (self.to_ns - self.from_ns) // 1_000_000


class StallMonitor:
    def __init__(self):
        self._stop = threading.Event()
        self._worst_ns = 0
        self._stalls = []
        self._lock = threading.Lock()
        self._watchers = [threading.Thread(target=self._watch, args=(cpu,), daemon=True)
                          for cpu in sorted(os.sched_getaffinity(0))]
        for watcher in self._watchers:
            watcher.start()

    def _watch(self, cpu):
        os.sched_setaffinity(0, {cpu})  # on Linux, 0 is the calling thread
        while not self._stop.is_set():
            asleep = time.monotonic_ns()
            time.sleep(NAP_NS / 1e9)
            woke = time.monotonic_ns()
            late = woke - asleep - NAP_NS
            with self._lock:
                self._worst_ns = max(self._worst_ns, late)
                if late > NOTED_FROM_NS:
                    self._stalls.append(Stall(asleep + NAP_NS, woke, cpu))

    def stop(self):
        """Stops watching; returns the longest stand-still seen, in milliseconds."""
        self._stop.set()
        for watcher in self._watchers:
            watcher.join()
        return round(self._worst_ns / 1e6)

    def stalls(self):
        """Every stall seen, in the order they ended."""
        with self._lock:
            return list(self._stalls)
