# SPDX-License-Identifier: MIT
"""The reviewed equivalents, and what a run of mutants comes to: killed, survived and not viable
per folder, file and operator, the score, and every survivor with its file, line and mutated text.

The score is killed / (viable - reviewed equivalents), where viable is killed + survived: a
mutant that does not build is not counted, nor one that the run did not judge (out of time, or
a platform this machine cannot build)."""

import os
from collections import OrderedDict
from pathlib import Path

from mutants import OPERATORS, equivalence_key

KILLED, SURVIVED, NOT_VIABLE, NOT_JUDGED = "killed", "survived", "not viable", "not judged"


class EquivalentsError(Exception):
    pass


def load_equivalents(path):
    """The reviewed equivalents: {(file, mutated text without blanks): reason}. The file holds
    one entry per mutant: a line `FILE: MUTATED TEXT`, then an indented line with the reason;
    lines starting with # are comments."""
    entries = OrderedDict()
    if not os.path.exists(path):
        return entries
    lines = Path(path).read_text().splitlines()
    k = 0
    while k < len(lines):
        line = lines[k]
        k += 1
        if not line.strip() or line.startswith("#"):
            continue
        if line[0].isspace() or ": " not in line:
            raise EquivalentsError(f"{path}:{k}: expected `FILE: MUTATED TEXT`, found {line!r}")
        file, shown = line.split(": ", 1)
        if k >= len(lines) or not lines[k][:1].isspace() or not lines[k].strip():
            raise EquivalentsError(f"{path}:{k}: the entry for {line!r} has no reason on the line below it")
        key = equivalence_key(file.strip(), shown)
        if key in entries:
            raise EquivalentsError(f"{path}:{k}: {line!r} is listed twice")
        entries[key] = lines[k].strip()
        k += 1
    return entries


def score(killed, viable, equivalent):
    judged = viable - equivalent
    return None if judged <= 0 else killed / judged


def percent(value):
    return "-" if value is None else f"{100 * value:.1f} %"


class Tally:
    def __init__(self):
        self.counts = {KILLED: 0, SURVIVED: 0, NOT_VIABLE: 0, NOT_JUDGED: 0, "equivalent": 0}

    def add(self, status, equivalent):
        self.counts[status] += 1
        if status == SURVIVED and equivalent:
            self.counts["equivalent"] += 1

    @property
    def score(self):
        c = self.counts
        return score(c[KILLED], c[KILLED] + c[SURVIVED], c["equivalent"])

    def row(self, name, width):
        c = self.counts
        total = sum(c[s] for s in (KILLED, SURVIVED, NOT_VIABLE, NOT_JUDGED))
        return (f"  {name:<{width}} {total:>5} {c[KILLED]:>7} {c[SURVIVED]:>9} {c['equivalent']:>11} "
                f"{c[NOT_VIABLE]:>11} {c[NOT_JUDGED]:>11} {percent(self.score):>8}")


def header(width):
    return (f"  {'':<{width}} {'all':>5} {'killed':>7} {'survived':>9} {'equivalent':>11} "
            f"{'not viable':>11} {'not judged':>11} {'score':>8}")


def folder_of(file):
    return file.split("/", 1)[0] + "/"


def summary(results, equivalents, mutant_lists, seconds):
    """The report as text. results: [(mutant, status, detail)] in the order judged;
    mutant_lists: {file: every mutant of it}, for the entries that match none."""
    total, by_folder, by_file, by_operator = Tally(), {}, {}, {o: Tally() for o in OPERATORS}
    unlisted, reviewed, wrongly_listed = [], [], []
    # An entry covers every mutant of its file with the same text: it is wrong only when not
    # one of them lives.
    surviving_keys = {mutant.key for mutant, status, _ in results if status == SURVIVED}
    for mutant, status, detail in results:
        equivalent = mutant.key in equivalents
        total.add(status, equivalent)
        by_folder.setdefault(folder_of(mutant.file), Tally()).add(status, equivalent)
        by_file.setdefault(mutant.file, Tally()).add(status, equivalent)
        by_operator[mutant.operator].add(status, equivalent)
        if status == SURVIVED:
            (reviewed if equivalent else unlisted).append((mutant, detail))
        elif status == KILLED and equivalent and mutant.key not in surviving_keys:
            wrongly_listed.append((mutant, detail))
    c = total.counts
    lines = [f"Mutants: {sum(c[s] for s in (KILLED, SURVIVED, NOT_VIABLE, NOT_JUDGED))}: {c[KILLED]} killed, "
             f"{c[SURVIVED]} survived ({c['equivalent']} of them reviewed equivalents), {c[NOT_VIABLE]} not viable, "
             f"{c[NOT_JUDGED]} not judged; {seconds / 60:.1f} minutes",
             f"Score: killed / (viable - reviewed equivalents) = {c[KILLED]} / "
             f"({c[KILLED] + c[SURVIVED]} - {c['equivalent']}) = {percent(total.score)}"]
    width = max([len(f) for f in by_file] + [12])
    for title, table in (("per folder", by_folder), ("per file", by_file), ("per operator", by_operator)):
        lines += ["", title + ":", header(width)]
        lines += [tally.row(name, width) for name, tally in sorted(table.items()) if sum(tally.counts.values())]
    if unlisted:
        lines += ["", f"Survivors not listed as equivalent ({len(unlisted)}): a test should fail on each, or it is "
                      "reviewed and listed in tests/mutation/equivalents.txt:"]
        lines += [f"  {m.file}:{m.line}: {m.operator}: {m.shown}" + (f"  ({d})" if d else "") for m, d in unlisted]
    if wrongly_listed:
        lines += ["", "Listed as equivalent, but killed (remove them from the list):"]
        lines += [f"  {m.file}:{m.line}: {m.shown}  (killed by {d})" for m, d in wrongly_listed]
    keys = {m.key for ms in mutant_lists.values() for m in ms}
    stale = [key for key in equivalents if key[0] in mutant_lists and key not in keys]
    if stale:
        lines += ["", "Listed as equivalent, but no such mutant any more (the code changed: review them again):"]
        lines += [f"  {file}: {shown}" for file, shown in stale]
    not_judged = [(m, d) for m, s, d in results if s == NOT_JUDGED]
    if not_judged:
        reasons = OrderedDict()
        for m, d in not_judged:
            reasons.setdefault(d, []).append(m)
        lines += ["", "Not judged:"]
        lines += [f"  {len(ms)} mutants: {reason}" for reason, ms in reasons.items()]
    return "\n".join(lines) + "\n", unlisted
