#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Mutation testing of the updater: changes its code in small ways, one at a time, and reports
each change that no test notices.

usage: mutate.py [--changed COMMIT] [--only GLOB ...] [--list] [--time-limit SECONDS] [--resume]
                 [--jobs N] [--nice N]

The mutants are those of mutants.py over the product's sources in flow/, image/, link/ and
protocol/. Each is written into the run's own copy of the tree (tree.py), built and judged
(judging.py), and the file is put back before the next one; the working tree itself is never
written. A mutant of a *_windows.cpp file is judged by the Windows cross build's tests under
wine, every other by the Linux build's.

Exit status: 0 when every survivor is listed (tests/mutation/equivalents.txt: an equivalent, not
testable here, or a known gap with no test yet); 1 when a survivor is not; 2 when the tests cannot judge (they fail without a
mutant, a build fails, bad arguments, an entry of the list that matches two mutants); 3 when
some mutants could not be judged on this machine (no cross compiler or wine) and nothing else
is wrong. The report is printed and kept in build/mutation/report.txt.
"""

import argparse
import fcntl
import fnmatch
import glob
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from contextlib import contextmanager
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tree  # noqa: E402
from judging import BUILD, REPO, STATE, Linux, Stopped, Unjudgeable, Windows, log, stop_everything  # noqa: E402
from mutants import mutants  # noqa: E402
from report import (KILLED, NOT_JUDGED, NOT_VIABLE, SURVIVED, EquivalentsError, Listing,  # noqa: E402
                    load_equivalents, summary)
from tree import write_atomically  # noqa: E402

PRODUCT_FOLDERS = ("flow", "image", "link", "protocol")
EQUIVALENTS = os.path.join(REPO, "tests", "mutation", "equivalents.txt")
# The Linux stream's copy of the tree; the Windows stream's is made from it.
TREE = os.path.join(STATE, "tree")
RESULTS = os.path.join(STATE, "results.json")
REPORT = os.path.join(STATE, "report.txt")


# --- the source tree -------------------------------------------------------------------------
def product_files(root):
    return sorted(os.path.relpath(path, root) for folder in PRODUCT_FOLDERS
                  for pattern in ("*.cpp", "*.h") for path in glob.glob(os.path.join(root, folder, pattern)))


def git(*args):
    return subprocess.run(["git", "-C", REPO] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, check=True).stdout


def changed_since(commit, files):
    """The files changed since the commit (committed or not, or new), and for each the lines
    that are new or changed."""
    git("rev-parse", "--verify", "--quiet", commit + "^{commit}")
    names = set(git("diff", "--name-only", commit, "--").split()) | set(
        git("ls-files", "--others", "--exclude-standard").split())
    lines = {}
    for file in files:
        if file not in names:
            continue
        diff = git("diff", "-U0", commit, "--", file)
        if not diff:  # new, not yet known to git: every line
            lines[file] = None
            continue
        ranges = []
        for found in re.finditer(r"^@@ -\S+ \+(\d+)(?:,(\d+))? @@", diff, re.M):
            start, count = int(found.group(1)), int(found.group(2) or 1)
            if count:
                ranges.append((start, start + count - 1))
        lines[file] = ranges
    return lines


# --- a mutant in the tree, and the tree put back ---------------------------------------------
@contextmanager
def mutated(mutant, original, tree_root):
    """The copy of the tree with this mutant in it; the file is put back however the block
    ends. (Judging runs in threads of its own: an interrupt reaches the main thread, which
    stops the commands they wait for, so the file is put back before the run ends.)"""
    path = os.path.join(tree_root, mutant.file)
    try:
        write_atomically(path, mutant.apply(original.decode()).encode())
        yield
    finally:
        write_atomically(path, original)


def end_on_signals():
    """SIGTERM and SIGHUP end the run as Ctrl+C does, so that the files are put back."""
    def interrupt(signal_number, _frame):
        raise KeyboardInterrupt(f"signal {signal_number}")
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupt)


# --- judging ---------------------------------------------------------------------------------
def judge(mutant, platform):
    """(status, detail) of one mutant."""
    original = Path(platform.tree, mutant.file).read_bytes()
    programs = platform.programs_reading(mutant.file)
    with mutated(mutant, original, platform.tree):
        if not platform.build([p["target"] for p in programs]):
            return NOT_VIABLE, platform.build_error()
        if programs:
            own = platform.own_tests(mutant.file)
            killed, why = platform.run_fast_tier(programs, only=own) if own else (False, None)
            if not killed:
                killed, why = platform.run_fast_tier(programs)
            if killed:
                return KILLED, why
    notes = []
    for tier in platform.further_tiers(mutant.file):
        platform.time_tier(tier)  # the first time, without the mutant
        if not platform.runs_here(tier):
            notes.append(f"the {tier.name} cannot run here")
            continue
        with mutated(mutant, original, platform.tree):
            killed, why = platform.judge_tier(tier)
        if killed:
            return KILLED, why
    return SURVIVED, "; ".join(notes) or None


class Run:
    """The verdicts of a run, reached by one stream of mutants per platform side by side."""

    def __init__(self, order, verdicts, source, time_limit):
        self.order, self.verdicts, self.source, self.time_limit = order, verdicts, source, time_limit
        self.lock = threading.Lock()
        self.judging_since = None
        self.problem = None

    def out_of_time(self):
        with self.lock:
            if self.judging_since is None:
                self.judging_since = time.monotonic()
            return self.time_limit is not None and time.monotonic() - self.judging_since > self.time_limit

    def stream(self, platform, mutants_of_platform):
        try:
            for mutant in mutants_of_platform:
                if mutant.id in self.verdicts:
                    continue
                platform.prepare()
                if self.out_of_time():
                    self.record(mutant, NOT_JUDGED, f"the time limit of {self.time_limit:.0f} s was reached", None)
                    continue
                began = time.monotonic()
                status, detail = judge(mutant, platform)
                self.record(mutant, status, detail, time.monotonic() - began)
        except Stopped:
            pass
        except Unjudgeable as problem:
            self.problem = problem
            stop_everything()

    def record(self, mutant, status, detail, seconds):
        with self.lock:
            self.verdicts[mutant.id] = [status, detail]
            if status != NOT_JUDGED:
                save_results(self.source, self.verdicts)
            number = self.order.index(mutant) + 1
            if seconds is not None:
                shown = f"{detail}; " if detail else ""
                log(f"[{number}/{len(self.order)}] {status}: {mutant.file}:{mutant.line}: {mutant.operator}: "
                    f"{mutant.shown}  ({shown}{seconds:.0f} s)")


def start_stream(judge_all, *args):
    """Runs judge_all(*args) in a thread of its own; returns the event set once it has ended."""
    ended = threading.Event()

    def body():
        try:
            judge_all(*args)
        finally:
            ended.set()

    threading.Thread(target=body, daemon=True).start()
    return ended


def wait_for_streams(ends):
    """Waits until every stream has ended. On Ctrl+C or a signal it stops them and still waits
    for each, which puts its mutated file back, and returns True. (The events, not joins: in
    Python 3.11 a join cut short by an interrupt returns at once ever after, with the thread
    still running.)"""
    try:
        for ended in ends:
            ended.wait()
        return False
    except KeyboardInterrupt:
        log("Interrupted; stopping, and putting every mutated file of the run's copies of the tree back")
        stop_everything()
        for ended in ends:
            ended.wait()
        return True


def platform_of(mutant):
    return "windows" if mutant.file.endswith("_windows.cpp") else "linux"


def load_results(tree):
    try:
        saved = json.loads(Path(RESULTS).read_text())
    except (OSError, ValueError):
        return {}
    if not tree or saved.get("tree") != tree:
        return {}
    # A mutant a run did not reach is judged by the next.
    return {key: verdict for key, verdict in saved.get("verdicts", {}).items() if verdict[0] != NOT_JUDGED}


def save_results(tree, verdicts):
    temporary = RESULTS + ".tmp"
    Path(temporary).write_text(json.dumps({"tree": tree, "verdicts": verdicts}, indent=0))
    os.replace(temporary, RESULTS)


def tree_mutants(root):
    """{file: every mutant of it}, of every product file of the tree at root."""
    return {f: mutants(f, Path(root, f).read_text()) for f in product_files(root)}


def select(args, every, parser):
    """The files and mutants the options choose, of every mutant of the tree (tree_mutants):
    (files, every mutant of each file, the mutants in the order they are judged)."""
    files = sorted(every)
    if args.only:
        files = [f for f in files if any(fnmatch.fnmatch(f, pattern) for pattern in args.only)]
    changed_lines = None
    if args.changed:
        try:
            changed_lines = changed_since(args.changed, files)
        except subprocess.CalledProcessError:
            parser.error(f"--changed: {args.changed} is not a commit of this repository")
        files = [f for f in files if f in changed_lines]
    mutant_lists = {f: every[f] for f in files}
    order = [m for f in files for m in mutant_lists[f]]
    if changed_lines is not None:
        def on_changed_line(m):
            ranges = changed_lines[m.file]
            return ranges is None or any(a <= m.changed_lines[1] and m.changed_lines[0] <= b for a, b in ranges)
        order.sort(key=lambda m: not on_changed_line(m))
    return files, mutant_lists, order


def listed(every):
    """The list of reviewed survivors matched to the mutants of a tree (tree_mutants), or None,
    said why, when it is no list a run can go by (it cannot be read, or an entry matches two
    mutants)."""
    try:
        return Listing(load_equivalents(EQUIVALENTS), every)
    except EquivalentsError as error:
        log(str(error))
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--changed", metavar="COMMIT",
                        help="only the files changed since COMMIT; mutants of changed lines first")
    parser.add_argument("--only", metavar="GLOB", action="append",
                        help="only the files matching GLOB (e.g. 'link/*', protocol/transfer.cpp); repeatable")
    parser.add_argument("--list", action="store_true", help="print the mutants and judge none")
    parser.add_argument("--time-limit", metavar="SECONDS", type=float,
                        help="start no mutant after SECONDS of judging; the rest is reported as not judged")
    parser.add_argument("--resume", action="store_true",
                        help="keep the verdicts of the last run where the tree has not changed since")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2, help="builds and tests side by side")
    parser.add_argument("--nice", type=int, default=0, help="run builds and tests at this nice level")
    args = parser.parse_args()

    if args.list:
        every = tree_mutants(REPO)
        listing = listed(every)
        if listing is None:
            return 2
        files, mutant_lists, order = select(args, every, parser)
        for m in order:
            entry = listing.get(m)
            log(f"{m}" + (f"  [{entry.section}: {' '.join(entry.reason)}]" if entry else ""))
        for entry in listing.stale:
            if entry.file in mutant_lists:
                log(f"{entry.where}: listed, but no such mutant any more: {entry}")
        log(f"{len(order)} mutants in {len(files)} files")
        return 0

    os.makedirs(STATE, exist_ok=True)
    lock = open(os.path.join(STATE, "lock"), "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        log(f"Another mutation run is under way in this tree ({STATE}); not starting a second one")
        return 2
    end_on_signals()
    tree.sync(REPO, TREE, BUILD)
    every = tree_mutants(TREE)
    listing = listed(every)
    if listing is None:
        return 2
    files, mutant_lists, order = select(args, every, parser)
    # The listed mutants last: a run cut short by its time limit has judged the rest.
    order.sort(key=lambda m: listing.get(m) is not None)
    if not order:
        log("No mutants: no product file " + ("changed since " + args.changed if args.changed else "matches"))
        return 0

    source = tree.fingerprint(REPO, leave_out=(os.path.relpath(EQUIVALENTS, REPO),))
    verdicts = load_results(source) if args.resume else {}
    platforms = {"linux": Linux(args.jobs, args.nice), "windows": Windows(args.jobs, args.nice)}
    windows_missing = Windows.missing()
    streams = {name: [m for m in order if platform_of(m) == name] for name in platforms}
    if windows_missing:
        for m in streams.pop("windows"):
            verdicts.setdefault(m.id, [NOT_JUDGED, windows_missing])
    run = Run(order, verdicts, source, args.time_limit)
    started = time.monotonic()
    where = "changed since " + args.changed if args.changed else "in " + ", ".join(PRODUCT_FOLDERS)
    log(f"{len(order)} mutants of {len(files)} product files {where}; "
        + ", ".join(f"{len(ms)} judged on {name}" for name, ms in streams.items()))
    ends = []
    for name, mutants_of_platform in streams.items():
        if mutants_of_platform:
            platform = platforms[name]
            if platform.tree != TREE:
                tree.sync(TREE, platform.tree, BUILD)
            ends.append(start_stream(run.stream, platform, mutants_of_platform))
    if wait_for_streams(ends):
        return 130
    if run.problem:
        log(f"The tests cannot judge mutants here: {run.problem}")
        return 2
    results = [(m, *verdicts.get(m.id, [NOT_JUDGED, "not reached"])) for m in order]

    text, unlisted = summary(results, listing, mutant_lists, time.monotonic() - started)
    Path(REPORT).write_text(text)
    log("")
    log(text.rstrip("\n"))
    if unlisted:
        return 1
    if any(status == NOT_JUDGED and detail == windows_missing for _, status, detail in results):
        return 3
    return 0


if __name__ == "__main__":
    sys.exit(main())
