# SPDX-License-Identifier: MIT
"""The list of reviewed survivors (equivalents, those not testable here, and those that a test
could tell apart but none does yet), each entry matched to exactly one mutant, and what a run of mutants comes to: killed, survived and not viable per
folder, file and operator, the score, and every survivor with its file, line and mutated text.

The score is killed / (viable - equivalents - not testable here), where viable is killed +
survived: a survivor that has no test yet counts against it as any unlisted one does. A mutant that does not build is not counted, nor one that the run did not judge (out
of time, or a platform this machine cannot build)."""

import os
import re
from collections import OrderedDict
from dataclasses import dataclass, field
from pathlib import Path

from mutants import OPERATORS, squeezed

KILLED, SURVIVED, NOT_VIABLE, NOT_JUDGED = "killed", "survived", "not viable", "not judged"
EQUIVALENT, NOT_TESTABLE, NO_TEST_YET = "equivalent", "not testable here", "no test yet"
SECTIONS = (EQUIVALENT, NOT_TESTABLE, NO_TEST_YET)

_HEAD = re.compile(r"^([^\s:()]+)(?: \(([^()\s]+)\))?: (.+)$")
_NEIGHBOURS = ("previous", "next")


class EquivalentsError(Exception):
    pass


@dataclass
class Entry:
    """One listed mutant: where it is (file, the line as written, and where that is not enough,
    its function and the code lines next to it), the mutated text, and why it is listed."""
    file: str
    original: str
    shown: str
    section: str
    where: str  # the entry's place in the list, FILE:LINE
    reason: list = field(default_factory=list)
    function: str = None
    previous: str = None
    next: str = None

    def matches(self, mutant):
        return (mutant.file == self.file and squeezed(mutant.original) == squeezed(self.original)
                and squeezed(mutant.shown) == squeezed(self.shown)
                and self.function in (None, mutant.function)
                and all(getattr(self, n) is None or squeezed(getattr(self, n)) == squeezed(getattr(mutant, n))
                        for n in _NEIGHBOURS))

    @property
    def key(self):
        return (self.file, self.function) + tuple(squeezed(getattr(self, n) or "") for n in
                                                  ("original", "shown") + _NEIGHBOURS)

    def __str__(self):
        function = f" ({self.function})" if self.function else ""
        return f"{self.file}{function}: {self.original} => {self.shown}"


def load_equivalents(path):
    """The listed mutants, [Entry] in the order of the list. The list has three sections, each
    opened by a line `[equivalent]`, `[not testable here]` or `[no test yet]`; an entry is

        FILE: THE LINE AS WRITTEN                 or  FILE (FUNCTION): THE LINE AS WRITTEN
            previous: THE CODE LINE BEFORE IT     (only where it is needed, as next:)
            => THE LINE AS MUTATED
            the reason, on one or more further indented lines

    Blanks do not matter; lines starting with # are comments."""
    entries = []
    if not os.path.exists(path):
        return entries
    lines = Path(path).read_text().splitlines()
    section = None
    k = 0
    while k < len(lines):
        line = lines[k]
        k += 1
        if not line.strip() or line.startswith("#"):
            continue
        where = f"{path}:{k}"
        if line.startswith("["):
            if line.strip()[1:-1] not in SECTIONS or not line.strip().endswith("]"):
                raise EquivalentsError(f"{where}: unknown section {line!r}: "
                                       + " or ".join(f"[{s}]" for s in SECTIONS))
            section = line.strip()[1:-1]
            continue
        head = _HEAD.match(line)
        if not head:
            raise EquivalentsError(f"{where}: expected `FILE: THE LINE AS WRITTEN`, found {line!r}")
        if section is None:
            raise EquivalentsError(f"{where}: an entry before the first section ([{EQUIVALENT}])")
        body = []
        while k < len(lines) and lines[k][:1].isspace() and lines[k].strip():
            body.append(lines[k].strip())
            k += 1
        entry = Entry(head.group(1), head.group(3).strip(), None, section, where, function=head.group(2))
        for text in body:
            name, _, value = text.partition(":")
            if entry.shown is None and name in _NEIGHBOURS and getattr(entry, name) is None and value.strip():
                setattr(entry, name, value.strip())
            elif entry.shown is None and text.startswith("=>"):
                entry.shown = text[2:].strip()
            elif entry.shown is not None:
                entry.reason.append(text)
            else:
                raise EquivalentsError(f"{where}: the entry for {line!r} has {text!r} before its "
                                       "`=> THE LINE AS MUTATED`")
        if entry.shown is None or not entry.reason:
            raise EquivalentsError(f"{where}: the entry for {line!r} needs an indented `=> THE LINE AS MUTATED` line "
                                   "and a reason below it")
        twice = next((e for e in entries if e.key == entry.key), None)
        if twice:
            raise EquivalentsError(f"{where}: {entry} is listed twice (first at {twice.where})")
        entries.append(entry)
    return entries


class Listing:
    """The entries of the list matched to the mutants of the tree, each to exactly one.
    mutant_lists: {file: every mutant of it}, of every product file. Raises EquivalentsError
    when an entry matches more than one mutant, or two entries the same one."""

    def __init__(self, entries, mutant_lists):
        self.entries, self.of_mutant, self.stale = entries, {}, []
        by_text = {}
        for ms in mutant_lists.values():
            for m in ms:
                by_text.setdefault((m.file, squeezed(m.original), squeezed(m.shown)), []).append(m)
        problems = []
        for entry in entries:
            found = [m for m in by_text.get((entry.file, squeezed(entry.original), squeezed(entry.shown)), [])
                     if entry.matches(m)]
            if not found:
                self.stale.append(entry)
            elif len(found) > 1:
                problems.append(f"{entry.where}: the entry {entry} matches {len(found)} mutants, at "
                                + ", ".join(m.site for m in found) + "; an entry names one: give its function, "
                                "or the code line before it (previous:) or after it (next:), where they differ")
            elif found[0].id in self.of_mutant:
                problems.append(f"{entry.where}: the entry {entry} names the mutant at {found[0].site}, as the entry "
                                f"at {self.of_mutant[found[0].id].where} does")
            else:
                self.of_mutant[found[0].id] = entry
        if problems:
            raise EquivalentsError("\n".join(problems))

    def get(self, mutant):
        """The entry that names the mutant, or None."""
        return self.of_mutant.get(mutant.id)


def score(killed, viable, listed):
    judged = viable - listed
    return None if judged <= 0 else killed / judged


def percent(value):
    return "-" if value is None else f"{100 * value:.1f} %"


class Tally:
    def __init__(self):
        self.counts = {KILLED: 0, SURVIVED: 0, NOT_VIABLE: 0, NOT_JUDGED: 0, EQUIVALENT: 0, NOT_TESTABLE: 0,
                       NO_TEST_YET: 0}

    def add(self, status, section):
        """section: that of the mutant's entry in the list, or None."""
        self.counts[status] += 1
        if status == SURVIVED and section:
            self.counts[section] += 1

    @property
    def score(self):
        c = self.counts
        return score(c[KILLED], c[KILLED] + c[SURVIVED], c[EQUIVALENT] + c[NOT_TESTABLE])

    def row(self, name, width):
        c = self.counts
        total = sum(c[s] for s in (KILLED, SURVIVED, NOT_VIABLE, NOT_JUDGED))
        return (f"  {name:<{width}} {total:>5} {c[KILLED]:>7} {c[SURVIVED]:>9} {c[EQUIVALENT]:>11} "
                f"{c[NOT_TESTABLE]:>13} {c[NO_TEST_YET]:>11} {c[NOT_VIABLE]:>11} {c[NOT_JUDGED]:>11} {percent(self.score):>8}")


def header(width):
    return (f"  {'':<{width}} {'all':>5} {'killed':>7} {'survived':>9} {'equivalent':>11} "
            f"{'not testable':>13} {'no test yet':>11} {'not viable':>11} {'not judged':>11} {'score':>8}")


def folder_of(file):
    return file.split("/", 1)[0] + "/"


def summary(results, listing, mutant_lists, seconds):
    """The report as text, and the survivors that are not listed. results: [(mutant, status,
    detail)] in the order judged; listing: the list matched to the tree (Listing);
    mutant_lists: {file: every mutant of it} of the files judged, for the entries that match none."""
    total, by_folder, by_file, by_operator = Tally(), {}, {}, {o: Tally() for o in OPERATORS}
    unlisted, not_testable, no_test_yet, wrongly_listed = [], [], [], []
    for mutant, status, detail in results:
        entry = listing.get(mutant)
        section = entry.section if entry else None
        total.add(status, section)
        by_folder.setdefault(folder_of(mutant.file), Tally()).add(status, section)
        by_file.setdefault(mutant.file, Tally()).add(status, section)
        by_operator[mutant.operator].add(status, section)
        if status == SURVIVED and not entry:
            unlisted.append((mutant, detail))
        elif status == SURVIVED and section == NOT_TESTABLE:
            not_testable.append((mutant, entry))
        elif status == SURVIVED and section == NO_TEST_YET:
            no_test_yet.append((mutant, entry))
        elif status == KILLED and entry:
            wrongly_listed.append((mutant, detail))
    c = total.counts
    lines = [f"Mutants: {sum(c[s] for s in (KILLED, SURVIVED, NOT_VIABLE, NOT_JUDGED))}: {c[KILLED]} killed, "
             f"{c[SURVIVED]} survived ({c[EQUIVALENT]} of them reviewed equivalents, {c[NOT_TESTABLE]} not testable "
             f"here, {c[NO_TEST_YET]} known to have no test yet), {c[NOT_VIABLE]} not viable, {c[NOT_JUDGED]} not judged; {seconds / 60:.1f} minutes",
             f"Score: killed / (viable - equivalents - not testable here) = {c[KILLED]} / "
             f"({c[KILLED] + c[SURVIVED]} - {c[EQUIVALENT]} - {c[NOT_TESTABLE]}) = {percent(total.score)}"]
    width = max([len(f) for f in by_file] + [12])
    for title, table in (("per folder", by_folder), ("per file", by_file), ("per operator", by_operator)):
        lines += ["", title + ":", header(width)]
        lines += [tally.row(name, width) for name, tally in sorted(table.items()) if sum(tally.counts.values())]
    if not_testable:
        lines += ["", f"Not testable here ({len(not_testable)}): survivors that only another machine could tell "
                      "apart, not scored:"]
        lines += [f"  {m}  ({' '.join(e.reason)})" for m, e in not_testable]
    if no_test_yet:
        lines += ["", f"No test yet ({len(no_test_yet)}): survivors that a test here could tell apart, listed with "
                      "the test that would; scored as survivors:"]
        lines += [f"  {m}  ({' '.join(e.reason)})" for m, e in no_test_yet]
    if unlisted:
        lines += ["", f"Survivors not listed ({len(unlisted)}): a test should fail on each, or it is reviewed and "
                      "listed in tests/mutation/equivalents.txt:"]
        lines += [f"  {m}" + (f"  ({d})" if d else "") for m, d in unlisted]
    if wrongly_listed:
        lines += ["", "Listed, but killed (remove them from the list):"]
        lines += [f"  {m}  (killed by {d})" for m, d in wrongly_listed]
    stale = [entry for entry in listing.stale if entry.file in mutant_lists]
    if stale:
        lines += ["", "Listed, but no such mutant any more (the code changed: review them again):"]
        lines += [f"  {entry.where}: {entry}" for entry in stale]
    not_judged = [(m, d) for m, s, d in results if s == NOT_JUDGED]
    if not_judged:
        reasons = OrderedDict()
        for m, d in not_judged:
            reasons.setdefault(d, []).append(m)
        lines += ["", "Not judged:"]
        lines += [f"  {len(ms)} mutants: {reason}" for reason, ms in reasons.items()]
    return "\n".join(lines) + "\n", unlisted
