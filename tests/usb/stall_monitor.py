# SPDX-License-Identifier: MIT
"""Notes when this whole machine stands still.

A virtual machine's processors are sometimes held by its host for a tenth of a second or
more. QEMU, the guest's timers and veltrik-sim all stop for that time; a device held in the
middle of a reply makes the updater's 300 ms reads come back short, as a real device that
paused would. A scenario that fails while the machine stood still says nothing about the
updater.

One thread per processor, bound to it, sleeps 2 ms at a time and notes how much later than
asked it woke.
"""

import os
import threading
import time

NAP_S = 0.002


class StallMonitor:
    def __init__(self):
        self._stop = threading.Event()
        self._worst_s = 0.0
        self._lock = threading.Lock()
        self._watchers = [threading.Thread(target=self._watch, args=(cpu,), daemon=True)
                          for cpu in sorted(os.sched_getaffinity(0))]
        for watcher in self._watchers:
            watcher.start()

    def _watch(self, cpu):
        os.sched_setaffinity(0, {cpu})  # on Linux, 0 is the calling thread
        while not self._stop.is_set():
            asleep = time.monotonic()
            time.sleep(NAP_S)
            late = time.monotonic() - asleep - NAP_S
            with self._lock:
                self._worst_s = max(self._worst_s, late)

    def stop(self):
        """Stops watching; returns the longest stand-still seen, in milliseconds."""
        self._stop.set()
        for watcher in self._watchers:
            watcher.join()
        return round(self._worst_s * 1000)
