#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The USB stage's rerun rules: the same verdicts as the end-to-end suite's on the same runs."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from rerun_policy import EXCHANGE_FAILURE, TIME_BOUND, decide_rerun, too_unsteady  # noqa: E402
from stall_monitor import Stall  # noqa: E402

MS = 1_000_000
# Block 1 ends at 1,000 ms; block 2's echo stops for 400 ms from 1,080 ms on.
SPLIT_ECHO = [("received", 900 * MS, 64), ("exchange", 1000 * MS, 0), ("received", 1010 * MS, 64),
              ("sent", 1060 * MS, 200), ("sent", 1080 * MS, 100), ("sent", 1480 * MS, 212)]
WHOLE_ECHO = [("received", 900 * MS, 64), ("exchange", 1000 * MS, 0), ("received", 1010 * MS, 64),
              ("sent", 1060 * MS, 512)]
SILENT_WAKE = [("received", 100 * MS, 6), ("received", 1300 * MS, 6), ("sent", 1310 * MS, 6)]
IN_THE_HOLE = Stall(1085 * MS, 1475 * MS, 1)
ELSEWHERE = Stall(500 * MS, 900 * MS, 0)
SHORT = Stall(1100 * MS, 1150 * MS, 1)
IN_THE_SILENCE = Stall(600 * MS, 800 * MS, 0)
EXCHANGE = EXCHANGE_FAILURE + "the run ended with \"Data exchange error.\""
SLOW = TIME_BOUND + "ending 2.4 s after the unplug"
SPAN = {SLOW: (1000 * MS, 2000 * MS)}


class RerunPolicy(unittest.TestCase):
    def test_runs_again_only_what_a_stall_explains(self):
        cases = [
            ("split echo during a stall", [EXCHANGE], SPLIT_ECHO, [IN_THE_HOLE], True),
            ("split echo with no stall", [EXCHANGE], SPLIT_ECHO, [], False),
            ("split echo with the stall elsewhere", [EXCHANGE], SPLIT_ECHO, [ELSEWHERE], False),
            ("split echo during a short stall", [EXCHANGE], SPLIT_ECHO, [SHORT], False),
            ("a meant silence with a stall inside", [EXCHANGE], SILENT_WAKE, [IN_THE_SILENCE], False),
            ("echo in one piece during a stall", [EXCHANGE], WHOLE_ECHO, [IN_THE_HOLE], False),
            ("wrong screen during a stall", ["screen differs"], SPLIT_ECHO, [IN_THE_HOLE], False),
            ("split echo and a wrong screen", [EXCHANGE, "screen differs"], SPLIT_ECHO, [IN_THE_HOLE], False),
            ("slow ending with a stall in it", [SLOW], WHOLE_ECHO, [IN_THE_HOLE], True),
            ("slow ending with the stall outside", [SLOW], WHOLE_ECHO, [ELSEWHERE], False),
        ]
        for name, problems, wire, stalls, again in cases:
            with self.subTest(name):
                decided, reason = decide_rerun(problems, wire, stalls, SPAN)
                self.assertEqual(decided, again, reason)

    def test_more_than_a_quarter_run_again_is_too_unsteady(self):
        self.assertFalse(too_unsteady(1, 6))
        self.assertTrue(too_unsteady(2, 6))


if __name__ == "__main__":
    unittest.main()
