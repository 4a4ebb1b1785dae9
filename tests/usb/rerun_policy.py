# SPDX-License-Identifier: MIT
"""Whether a failed scenario may run again: the end-to-end suite's rules
(tests/support/reruns/rerun_policy.h), for the USB stage.

A stall of the machine can end a run with the exchange-failure ending (a reply reaching the
updater in pieces) or stretch a timed span, and nothing else. A scenario runs again only when
every problem is one of those and the stall is where it would have caused it: a gap in the
failing exchange's traffic on veltrik-sim's wire log that stalls explain, or stalls within
the timed span. Any other problem counts at once.
"""

EXCHANGE_FAILURE = "[exchange failure] "
TIME_BOUND = "[time bound] "
HARMFUL_STALL_NS = 100_000_000


def read_wire_log(path):
    """veltrik-sim's --wire-log: (kind, ns, count) per line, kind "received", "sent" or "exchange"."""
    wire = []
    try:
        rows = open(path).read().splitlines()
    except OSError:
        return wire
    for row in rows:
        fields = row.split()
        if len(fields) >= 2 and fields[0] in ("received", "sent", "exchange") and fields[1].isdigit():
            wire.append((fields[0], int(fields[1]), int(fields[2]) if len(fields) > 2 else 0))
    return wire


def covered(stalls, start, end):
    """How much of [start, end) the stalls cover, each moment once."""
    parts = sorted((max(start, s.from_ns), min(end, s.to_ns)) for s in stalls if s.from_ns < end and start < s.to_ns)
    total, reached = 0, start
    for part_start, part_end in parts:
        total += max(0, part_end - max(part_start, reached))
        reached = max(reached, part_end)
    return total


def stall_in_failing_exchange(wire, stalls):
    first = max([i for i, event in enumerate(wire) if event[0] == "exchange"], default=0)
    for before, after in zip(wire[first:], wire[first + 1:]):
        gap = after[1] - before[1]
        if gap < HARMFUL_STALL_NS:
            continue
        held = covered(stalls, before[1], after[1])
        if held >= HARMFUL_STALL_NS and gap - held < HARMFUL_STALL_NS:
            return f"the failing exchange's traffic stopped for {gap // 1_000_000} ms, {held // 1_000_000} ms of it stalled"
    return None


def decide_rerun(problems, wire, stalls, timed_spans):
    """(run again?, reason). timed_spans maps a time-bound problem to its (start, end) in ns."""
    because = None
    for problem in problems:
        if problem.startswith(EXCHANGE_FAILURE):
            found = stall_in_failing_exchange(wire, stalls)
            if found is None:
                return False, f"the exchange failed with no stall in its traffic: {problem}"
        elif problem.startswith(TIME_BOUND) and problem in timed_spans:
            held = covered(stalls, *timed_spans[problem])
            if held < HARMFUL_STALL_NS:
                return False, f"a time out of bounds with no stall to explain it: {problem}"
            found = f"the machine stood still for {held // 1_000_000} ms within the timed span"
        else:
            return False, f"a problem no stall causes: {problem}"
        because = because or found
    return because is not None, because or "no problem"


def too_unsteady(ran_again, judged):
    """More than a quarter of the scenarios that ran had to run again."""
    return ran_again * 4 > judged
