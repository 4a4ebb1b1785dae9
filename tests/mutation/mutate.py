#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Mutation testing of the updater: changes its code in small ways, one at a time, and reports
each change that no test notices.

usage: mutate.py [--changed COMMIT] [--only GLOB ...] [--list] [--time-limit SECONDS] [--resume]
                 [--jobs N] [--nice N]

The mutants are those of mutants.py over the product's sources in flow/, image/, link/ and
protocol/. Each is written into its file, built and judged (judging.py), and the file is put
back as it was before the next one, whatever happens: an interrupted run puts it back as it
ends, and a run that was killed is put right by the next one, before anything else. A mutant
of a *_windows.cpp file is judged by the Windows cross build's tests under wine, every other
by the Linux build's.

Exit status: 0 when every survivor is a reviewed equivalent (tests/mutation/equivalents.txt);
1 when a survivor is not; 2 when the tests cannot judge (they fail without a mutant, a build
fails, bad arguments); 3 when some mutants could not be judged on this machine (no
cross compiler or wine) and nothing else is wrong. The report is printed and kept in
build/mutation/report.txt.
"""

import argparse
import fcntl
import fnmatch
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from contextlib import contextmanager
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from judging import BUILD, REPO, Linux, Unjudgeable, Windows, log  # noqa: E402
from mutants import mutants  # noqa: E402
from report import KILLED, NOT_JUDGED, NOT_VIABLE, SURVIVED, EquivalentsError, load_equivalents, summary  # noqa: E402

PRODUCT_FOLDERS = ("flow", "image", "link", "protocol")
EQUIVALENTS = os.path.join(REPO, "tests", "mutation", "equivalents.txt")
STATE = os.path.join(BUILD, "mutation")
# The file being mutated: its original is kept here until it is back in the tree.
PENDING = os.path.join(STATE, "pending")
ORIGINAL = os.path.join(STATE, "original")
RESULTS = os.path.join(STATE, "results.json")
REPORT = os.path.join(STATE, "report.txt")


# --- the source tree -------------------------------------------------------------------------
def product_files():
    return sorted(os.path.relpath(path, REPO) for folder in PRODUCT_FOLDERS
                  for pattern in ("*.cpp", "*.h") for path in glob.glob(os.path.join(REPO, folder, pattern)))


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


def fingerprint():
    """A digest of every file of the tree that git would see, so that verdicts are reused only
    for the very same tree. The reviewed equivalents are no part of it: they change no verdict,
    only how the report counts it."""
    digest = hashlib.sha256()
    try:
        listed = git("ls-files", "-z", "-co", "--exclude-standard").split("\0")
    except (OSError, subprocess.CalledProcessError):
        return None
    for name in sorted(filter(None, listed)):
        path = os.path.join(REPO, name)
        if path == EQUIVALENTS:
            continue
        digest.update(name.encode() + b"\0")
        if os.path.isfile(path):
            digest.update(Path(path).read_bytes())
    return digest.hexdigest()


# --- a mutant in the tree, and the tree put back ---------------------------------------------
def write_atomically(path, data):
    temporary = path + ".mutation-tmp"
    with open(temporary, "wb") as out:
        out.write(data)
    shutil.copymode(path, temporary)
    os.replace(temporary, path)


def put_back_left_over():
    """Puts back a file that a killed run left mutated."""
    if not os.path.exists(PENDING):
        return
    file = Path(PENDING).read_text().strip()
    kept = os.path.join(ORIGINAL, file)
    if os.path.exists(kept):
        write_atomically(os.path.join(REPO, file), Path(kept).read_bytes())
        log(f"put back {file}, which an earlier run that was stopped had left mutated")
        os.remove(kept)
    os.remove(PENDING)


@contextmanager
def mutated(mutant, original):
    """The tree with this mutant in it; the file is put back however the block ends."""
    path = os.path.join(REPO, mutant.file)
    kept = os.path.join(ORIGINAL, mutant.file)
    os.makedirs(os.path.dirname(kept), exist_ok=True)
    Path(kept).write_bytes(original)
    Path(PENDING).write_text(mutant.file + "\n")
    try:
        write_atomically(path, mutant.apply(original.decode()).encode())
        yield
    finally:
        # Not to be interrupted half-way: a second Ctrl+C waits until the file is back.
        ending = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
        signal.pthread_sigmask(signal.SIG_BLOCK, ending)
        try:
            write_atomically(path, original)
            Path(PENDING).unlink(missing_ok=True)
            Path(kept).unlink(missing_ok=True)
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, ending)


def end_on_signals():
    """SIGTERM and SIGHUP end the run as Ctrl+C does, so that the file is put back."""
    def interrupt(signal_number, _frame):
        raise KeyboardInterrupt(f"signal {signal_number}")
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupt)


# --- judging ---------------------------------------------------------------------------------
def judge(mutant, platform, original):
    """(status, detail) of one mutant."""
    programs = platform.programs_reading(mutant.file)
    with mutated(mutant, original):
        if not platform.build([p["target"] for p in programs]):
            return NOT_VIABLE, platform.build_error()
        if programs:
            killed, why = platform.run_fast_tier(programs)
            if killed:
                return KILLED, why
    notes = []
    for tier in platform.further_tiers(mutant.file):
        platform.time_tier(tier)  # the first time, without the mutant
        if not platform.runs_here(tier):
            notes.append(f"the {tier.name} cannot run here")
            continue
        with mutated(mutant, original):
            killed, why = platform.judge_tier(tier)
        if killed:
            return KILLED, why
    return SURVIVED, "; ".join(notes) or None


def mutant_id(mutant):
    return f"{mutant.file}:{mutant.start}:{mutant.end}:{mutant.operator}:{mutant.replacement}"


def load_results(tree):
    try:
        saved = json.loads(Path(RESULTS).read_text())
    except (OSError, ValueError):
        return {}
    return saved.get("verdicts", {}) if tree and saved.get("tree") == tree else {}


def save_results(tree, verdicts):
    temporary = RESULTS + ".tmp"
    Path(temporary).write_text(json.dumps({"tree": tree, "verdicts": verdicts}, indent=0))
    os.replace(temporary, RESULTS)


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

    os.makedirs(STATE, exist_ok=True)
    lock = open(os.path.join(STATE, "lock"), "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        log(f"Another mutation run is under way in this tree ({STATE}); not starting a second one")
        return 2
    end_on_signals()
    put_back_left_over()

    files = product_files()
    if args.only:
        files = [f for f in files if any(fnmatch.fnmatch(f, pattern) for pattern in args.only)]
    changed_lines = None
    if args.changed:
        try:
            changed_lines = changed_since(args.changed, files)
        except subprocess.CalledProcessError:
            parser.error(f"--changed: {args.changed} is not a commit of this repository")
        files = [f for f in files if f in changed_lines]
    mutant_lists = {f: mutants(f, Path(REPO, f).read_text()) for f in files}
    order = [m for f in files for m in mutant_lists[f]]
    if changed_lines is not None:
        def on_changed_line(m):
            ranges = changed_lines[m.file]
            return ranges is None or any(a <= m.changed_lines[1] and m.changed_lines[0] <= b for a, b in ranges)
        order.sort(key=lambda m: not on_changed_line(m))
    try:
        equivalents = load_equivalents(EQUIVALENTS)
    except EquivalentsError as error:
        log(str(error))
        return 2

    if args.list:
        for m in order:
            listed = equivalents.get(m.key)
            log(f"{m.file}:{m.line}: {m.operator}: {m.shown}" + (f"  [equivalent: {listed}]" if listed else ""))
        log(f"{len(order)} mutants in {len(files)} files")
        return 0
    if not order:
        log("No mutants: no product file " + ("changed since " + args.changed if args.changed else "matches"))
        return 0

    tree = fingerprint()
    verdicts = load_results(tree) if args.resume else {}
    linux = Linux(args.jobs, args.nice)
    windows = Windows(args.jobs, args.nice, linux)
    windows_missing = Windows.missing()
    results, started, judging_since = [], time.monotonic(), None
    where = "changed since " + args.changed if args.changed else "in " + ", ".join(PRODUCT_FOLDERS)
    log(f"{len(order)} mutants of {len(files)} product files {where}")
    try:
        for number, mutant in enumerate(order, 1):
            platform = windows if mutant.file.endswith("_windows.cpp") else linux
            known = verdicts.get(mutant_id(mutant))
            if known:
                status, detail = known
            elif platform is windows and windows_missing:
                status, detail = NOT_JUDGED, windows_missing
            elif args.time_limit is not None and judging_since is not None and \
                    time.monotonic() - judging_since > args.time_limit:
                status, detail = NOT_JUDGED, f"the time limit of {args.time_limit:.0f} s was reached"
            else:
                platform.prepare()
                judging_since = judging_since or time.monotonic()
                began = time.monotonic()
                status, detail = judge(mutant, platform, Path(REPO, mutant.file).read_bytes())
                verdicts[mutant_id(mutant)] = [status, detail]
                save_results(tree, verdicts)
                detail_shown = f"{detail}; " if detail else ""
                log(f"[{number}/{len(order)}] {status}: {mutant.file}:{mutant.line}: {mutant.operator}: "
                    f"{mutant.shown}  ({detail_shown}{time.monotonic() - began:.0f} s)")
            results.append((mutant, status, detail))
    except Unjudgeable as problem:
        log(f"The tests cannot judge mutants here: {problem}")
        return 2
    except KeyboardInterrupt:
        log("Interrupted; every file is back as it was")
        return 130

    text, unlisted = summary(results, equivalents, mutant_lists, time.monotonic() - started)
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
