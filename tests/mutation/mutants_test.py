#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The mutation runner's own checks: which mutants a source gives, the reviewed equivalents,
a mutated file always put back, and no test's process left running."""

import os
import signal
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import judging  # noqa: E402
import mutate  # noqa: E402
import tree  # noqa: E402
from mutants import changed_integer, mutants  # noqa: E402
from report import KILLED, NOT_VIABLE, SURVIVED, EquivalentsError, Listing, load_equivalents, summary  # noqa: E402


def shown(source, operator=None):
    return [m.shown for m in mutants("f.cpp", source) if operator is None or m.operator == operator]


def load_list(text):
    """The entries of a list of reviewed survivors with this text."""
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as out:
        out.write(text)
    try:
        return load_equivalents(out.name)
    finally:
        os.remove(out.name)


class Mutants(unittest.TestCase):
    def test_only_code_is_mutated(self):
        source = ('#include <array>\n'
                  '#define LIMIT (1 + 2)\n'
                  '// if (a < b) return 1;\n'
                  '/* a && b\n   c - 1 */\n'
                  'const char* text = "a < b && 1";\n'
                  "const char c = '1';\n"
                  'static_assert(sizeof(int) == 4);\n'
                  'constexpr int big = 5\'000\'000;\n')
        self.assertEqual(shown(source), ["constexpr int big = 5'000'001;"])

    def test_operators_are_told_from_templates_pointers_and_references(self):
        source = ("int f(const std::array<int, 4>& a, int* p, int& r)\n"
                  "{\n"
                  "    int x = static_cast<int>(*p) * 2;\n"
                  "    return a[0] < x && !r ? -x : &r == p;\n"
                  "}\n")
        self.assertEqual(shown(source, "arithmetic"), ["int x = static_cast<int>(*p) / 2;"])
        self.assertEqual(shown(source, "relational"), ["return a[0] <= x && !r ? -x : &r == p;",
                                                       "return a[0] < x && !r ? -x : &r != p;"])
        self.assertEqual(shown(source, "logical"), ["return a[0] < x || !r ? -x : &r == p;",
                                                    "return a[0] < x && r ? -x : &r == p;"])

    def test_constants_keep_their_base_separators_and_suffix(self):
        cases = [("0", "1"), ("1", "0"), ("511", "512"), ("0x0F", "0x10"), ("0xffu", "0x100u"),
                 ("1'000'000u", "1'000'001u"), ("300ul", "301ul"), ("0.5", None), ("x1", None)]
        for literal, changed in cases:
            with self.subTest(literal):
                self.assertEqual(changed_integer(literal), changed)

    def test_returns_of_bool_functions_are_negated_and_no_others(self):
        source = ("template <typename T>\n"
                  "bool wait(T call)\n"
                  "{\n"
                  "    if (ready) {\n"
                  "        return call(1);\n"
                  "    }\n"
                  "    auto f = [](int v) { return v; };\n"
                  "    return false;\n"
                  "}\n"
                  "int count() { return 2; }\n")
        self.assertEqual(shown(source, "boolean"), ["return !(call(1));", "return true;"])

    def test_a_statement_that_is_only_a_call_is_deleted(self):
        source = ("void f(int a)\n"
                  "{\n"
                  "    close_link();\n"
                  "    (void)driver_purge(h,\n"
                  "                       3);\n"
                  "    x = g(a);\n"
                  "    if (g(a)) {\n"
                  "        line.port->flush();\n"
                  "    }\n"
                  "    switch (a) {\n"
                  "    case 1: std::memset(p, 0, 4); break;\n"
                  "    }\n"
                  "    return h(a);\n"
                  "}\n"
                  "Deadline deadline{make(1)};\n")
        self.assertEqual(shown(source, "call"), ["deleted: close_link();", "deleted: (void)driver_purge(h, 3);",
                                                 "deleted: line.port->flush();", "deleted: std::memset(p, 0, 4);"])

    def test_a_mutant_changes_its_span_only(self):
        source = "int f() { return a < b; }\n"
        mutant = next(m for m in mutants("f.cpp", source) if m.operator == "relational")
        self.assertEqual(mutant.apply(source), "int f() { return a <= b; }\n")
        self.assertEqual(mutant.line, 1)


class Functions(unittest.TestCase):
    def test_a_mutant_knows_the_function_around_it(self):
        source = ("namespace {\n"
                  "int limit = 1;\n"
                  "bool ready(int a) { return a < limit; }\n"
                  "}\n"
                  "int Line::count(int a) const\n"
                  "{\n"
                  "    auto twice = [](int v) { return v * 2; };\n"
                  "    if (a > 0) {\n"
                  "        return twice(a - 1); // not } a { body\n"
                  "    }\n"
                  "    return 0;\n"
                  "}\n"
                  "template <typename T>\n"
                  "T first(const std::array<T, 4>& a) noexcept\n"
                  "{\n"
                  "    return a[0];\n"
                  "}\n"
                  "void outer()\n"
                  "{\n"
                  "    struct Local { int get() { return 7; } };\n"
                  "}\n")
        found = [(m.line, m.shown, m.function) for m in mutants("f.cpp", source)]
        self.assertEqual(found, [(2, "int limit = 0;", None),
                                 (3, "bool ready(int a) { return !(a < limit); }", "ready"),
                                 (3, "bool ready(int a) { return a <= limit; }", "ready"),
                                 (7, "auto twice = [](int v) { return v / 2; };", "Line::count"),
                                 (7, "auto twice = [](int v) { return v * 3; };", "Line::count"),
                                 (8, "if (a >= 0) {", "Line::count"),
                                 (8, "if (a > 1) {", "Line::count"),
                                 (9, "return twice(a + 1); // not } a { body", "Line::count"),
                                 (9, "return twice(a - 0); // not } a { body", "Line::count"),
                                 (11, "return 1;", "Line::count"),
                                 (14, "T first(const std::array<T, 5>& a) noexcept", None),  # in no body
                                 (16, "return a[1];", "first"),
                                 (20, "struct Local { int get() { return 8; } };", "get")])

    def test_a_mutant_knows_the_lines_of_code_next_to_it(self):
        source = ("void f()\n"
                  "{\n"
                  "    if (a) { // a comment\n"
                  "        // a line of comment alone\n"
                  "\n"
                  "        x = 1;\n"
                  "    }\n"
                  "    y = 2;\n"
                  "    close(a,\n"
                  "          b);\n"
                  "}\n")
        found = {m.shown: (m.original, m.previous, m.next) for m in mutants("f.cpp", source)}
        self.assertEqual(found["x = 0;"], ("x = 1;", "if (a) { // a comment", "y = 2;"))
        self.assertEqual(found["deleted: close(a, b);"], ("close(a, b);", "y = 2;", ""))


class Equivalents(unittest.TestCase):
    # Two functions with the same line, and in one of them the line twice.
    SOURCE = ("bool f(int a)\n"
              "{\n"
              "    return  true;\n"
              "}\n"
              "bool g(int a)\n"
              "{\n"
              "    if (a < 0) {\n"
              "        return true;\n"
              "    }\n"
              "    if (a > 9) {\n"
              "        return true;\n"
              "    }\n"
              "    return a < 5;\n"
              "}\n")

    def listing(self, text):
        return Listing(load_list("[equivalent]\n" + text), {"link/a.cpp": mutants("link/a.cpp", self.SOURCE)})

    def test_an_entry_names_one_mutant_by_its_lines_whatever_the_blanks(self):
        listing = self.listing("link/a.cpp: return a  < 5;\n    =>  return a <= 5;\n    5 is never\n    reached\n")
        listed = [(m.line, listing.get(m).reason) for m in mutants("link/a.cpp", self.SOURCE) if listing.get(m)]
        self.assertEqual(listed, [(13, ["5 is never", "reached"])])
        self.assertEqual(listing.stale, [])

    def test_an_entry_that_matches_two_mutants_is_refused_until_it_names_one(self):
        cases = [  # (entries, the line of the mutant named, or why the list is refused)
            ("link/a.cpp: return true;\n    => return false;\n",
             ":2: the entry link/a.cpp: return true; => return false; matches 3 mutants, at link/a.cpp:3 (f), "
             "link/a.cpp:8 (g), link/a.cpp:11 (g);"),
            ("link/a.cpp (g): return true;\n    => return false;\n",
             ":2: the entry link/a.cpp (g): return true; => return false; matches 2 mutants, at link/a.cpp:8 (g), "
             "link/a.cpp:11 (g);"),
            ("link/a.cpp (f): return true;\n    => return false;\n", 3),
            ("link/a.cpp (g): return true;\n    previous: if (a > 9) {\n    => return false;\n", 11),
            ("link/a.cpp: return true;\n    previous: if (a < 0) {\n    => return false;\n", 8),
            ("link/a.cpp: return true;\n    next: return a < 5;\n    => return false;\n", 11),
            ("link/a.cpp (f): return true;\n    => return false;\n    why\n"
             "link/a.cpp: return true;\n    previous: bool f(int a)\n    => return false;\n",
             ":5: the entry link/a.cpp: return true; => return false; names the mutant at link/a.cpp:3 (f), as the "
             "entry at "),
        ]
        for entry, line in cases:
            with self.subTest(entry):
                if isinstance(line, str):
                    with self.assertRaises(EquivalentsError) as refused:
                        self.listing(entry + "    why\n")
                    self.assertIn(line, str(refused.exception))
                else:
                    listing = self.listing(entry + "    why\n")
                    self.assertEqual([m.line for m in mutants("link/a.cpp", self.SOURCE) if listing.get(m)], [line])

    def test_an_entry_that_matches_none_is_reported(self):
        listing = self.listing("link/a.cpp (f): return a < 5;\n    => return a <= 5;\n    why\n")
        self.assertEqual([entry.where[-2:] for entry in listing.stale], [":2"])

    def test_a_list_that_cannot_be_read_is_refused(self):
        for text in ("link/a.cpp: x = 1;\n    => x = 0;\n    why\n",  # before any section
                     "[equivalent]\nlink/a.cpp: x = 1;\n    => x = 0;\n",  # no reason
                     "[equivalent]\nlink/a.cpp: x = 1;\n    x = 0;\n    why\n",  # no => line
                     "[equivalent]\nlink/a.cpp: x = 1;\n    => x = 0;\n    why\nlink/a.cpp: x  = 1;\n    => x = 0;\n"
                     "    again\n",  # twice
                     "[equivalent]\n[not testable]\n"):
            with self.subTest(text), self.assertRaises(EquivalentsError):
                load_list(text)

    def test_the_list_command_fails_on_an_entry_that_matches_two_mutants(self):
        with tempfile.TemporaryDirectory() as scratch:
            os.makedirs(os.path.join(scratch, "link"))
            Path(scratch, "link", "a.cpp").write_text(self.SOURCE)
            listed = Path(scratch, "equivalents.txt")
            logged = []
            with unittest.mock.patch.object(mutate, "REPO", scratch), \
                    unittest.mock.patch.object(mutate, "EQUIVALENTS", str(listed)), \
                    unittest.mock.patch.object(mutate, "log", logged.append), \
                    unittest.mock.patch.object(sys, "argv", ["mutate.py", "--list"]):
                for entry, status in (("link/a.cpp (f): return true;", 0), ("link/a.cpp: return true;", 2)):
                    with self.subTest(entry):
                        listed.write_text(f"[equivalent]\n{entry}\n    => return false;\n    why\n")
                        logged.clear()
                        self.assertEqual(mutate.main(), status)
                        self.assertEqual(any("matches 3 mutants" in line for line in logged), status == 2)

    def test_every_listed_entry_names_one_mutant_of_the_tree(self):
        # An entry whose lines no mutant has any more (the line was edited, or copied without its
        # comment) covers nothing, and the survivor it was meant for shows up unreviewed; one
        # that matches two mutants is refused by the runner.
        listing = Listing(load_equivalents(mutate.EQUIVALENTS), mutate.tree_mutants(mutate.REPO))
        self.assertEqual([f"{entry.where}: {entry}" for entry in listing.stale], [])


class Score(unittest.TestCase):
    def test_the_sections_are_counted_apart_and_only_the_untested_survivors_are_scored(self):
        source = "int f(int a)\n{\n    return a + 1 < 4 * 5;\n}\n"
        found = mutants("link/a.cpp", source)
        listing = Listing(load_list("[equivalent]\nlink/a.cpp: return a + 1 < 4 * 5;\n"
                                    "    => return a + 1 < 4 * 6;\n    why\n"
                                    "[not testable here]\nlink/a.cpp: return a + 1 < 4 * 5;\n"
                                    "    => return a + 1 < 5 * 5;\n    a real chip\n"
                                    "[no test yet]\nlink/a.cpp: return a + 1 < 4 * 5;\n"
                                    "    => return a - 1 < 4 * 5;\n    a table row with a = 4\n"),
                          {"link/a.cpp": found})
        verdicts = {"return a + 1 < 4 * 6;": SURVIVED, "return a + 1 < 5 * 5;": SURVIVED,
                    "return a - 1 < 4 * 5;": SURVIVED, "return a + 1 < 4 / 5;": SURVIVED,
                    "return a + 1 <= 4 * 5;": NOT_VIABLE}
        results = [(m, verdicts.get(m.shown, KILLED), None) for m in found]
        text, unlisted = summary(results, listing, {"link/a.cpp": found}, 60)
        self.assertEqual([m.shown for m, _ in unlisted], ["return a + 1 < 4 / 5;"])
        self.assertIn("Score: killed / (viable - equivalents - not testable here) = 1 / (5 - 1 - 1) = 33.3 %",
                      text)
        self.assertIn("  link/            6       1         4           1             1           1           1"
                      "           0   33.3 %", text)
        self.assertIn("Not testable here (1): survivors that only another machine could tell apart, not scored:\n"
                      "  link/a.cpp:3 (f): constant: return a + 1 < 4 * 5; => return a + 1 < 5 * 5;  (a real chip)",
                      text)
        self.assertIn("No test yet (1): survivors that a test here could tell apart, listed with the test that "
                      "would; scored as survivors:\n"
                      "  link/a.cpp:3 (f): arithmetic: return a + 1 < 4 * 5; => return a - 1 < 4 * 5;  "
                      "(a table row with a = 4)", text)


class PutBack(unittest.TestCase):
    """Mutants go into the run's copy of the tree, never into the working tree, and the copy is
    back as it was after each mutant, however its judging ended."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        self.repo = os.path.join(self.scratch.name, "repo")
        self.copy = os.path.join(self.scratch.name, "build", "mutation", "tree")
        self.original = b"int f() { return a < b; }\n"
        os.makedirs(os.path.join(self.repo, "link"))
        Path(self.repo, "link", "a.cpp").write_bytes(self.original)
        Path(self.repo, "gone.txt").write_text("only in an earlier tree\n")
        tree.sync(self.repo, self.copy, os.path.join(self.scratch.name, "build"))
        os.remove(os.path.join(self.repo, "gone.txt"))
        self.mutant = next(m for m in mutants("link/a.cpp", self.original.decode()) if m.operator == "relational")

    def test_interrupted_judging_puts_the_file_back(self):
        with self.assertRaises(KeyboardInterrupt):
            with mutate.mutated(self.mutant, self.original, self.copy):
                self.assertEqual(Path(self.copy, "link", "a.cpp").read_bytes(), b"int f() { return a <= b; }\n")
                self.assertEqual(Path(self.repo, "link", "a.cpp").read_bytes(), self.original)
                raise KeyboardInterrupt
        self.assertEqual(Path(self.copy, "link", "a.cpp").read_bytes(), self.original)

    def test_a_signal_mid_run_ends_it_only_once_the_file_is_back(self):
        holding = threading.Event()

        def stream():
            with mutate.mutated(self.mutant, self.original, self.copy):
                holding.set()
                judging.stopping.wait(10)
                time.sleep(0.5)  # the stopped tests take their time to end

        self.addCleanup(signal.signal, signal.SIGTERM, signal.getsignal(signal.SIGTERM))
        self.addCleanup(signal.signal, signal.SIGHUP, signal.getsignal(signal.SIGHUP))
        self.addCleanup(judging.stopping.clear)
        mutate.end_on_signals()
        ends = [mutate.start_stream(stream)]
        self.assertTrue(holding.wait(10))
        threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGTERM)).start()
        with unittest.mock.patch.object(mutate, "log"):
            self.assertTrue(mutate.wait_for_streams(ends))
        self.assertEqual(Path(self.copy, "link", "a.cpp").read_bytes(), self.original)

    def test_the_next_run_puts_right_what_a_killed_one_left(self):
        context = mutate.mutated(self.mutant, self.original, self.copy)
        context.__enter__()  # and never left, as when the run is killed
        self.assertNotEqual(Path(self.copy, "link", "a.cpp").read_bytes(), self.original)
        tree.sync(self.repo, self.copy, os.path.join(self.scratch.name, "build"))
        self.assertEqual(Path(self.copy, "link", "a.cpp").read_bytes(), self.original)
        self.assertFalse(os.path.exists(os.path.join(self.copy, "gone.txt")))
        self.assertTrue(os.path.islink(os.path.join(self.copy, "build")))


class Resume(unittest.TestCase):
    def test_a_resumed_run_keeps_verdicts_of_the_same_tree_and_judges_what_was_not_reached(self):
        with tempfile.TemporaryDirectory() as scratch:
            results = os.path.join(scratch, "results.json")
            with unittest.mock.patch.object(mutate, "RESULTS", results):
                mutate.save_results("tree-a", {"m1": ["killed", "t"], "m2": ["survived", None],
                                               "m3": ["not judged", "the time limit of 300 s was reached"]})
                self.assertEqual(mutate.load_results("tree-a"), {"m1": ["killed", "t"], "m2": ["survived", None]})
                self.assertEqual(mutate.load_results("tree-b"), {})


class OwnTestsFirst(unittest.TestCase):
    """The fast tier first runs the suites of the mutated file's own test file."""

    def test_the_filter_names_every_suite_of_the_test_file_once(self):
        source = ("TEST(Plain, One)\n{\n}\nTEST(Plain, Two)\n{\n}\n"
                  "TEST_F(WithFixture, One)\n{\n}\n"
                  "TEST_P(Table, Row)\n{\n}\nINSTANTIATE_TEST_SUITE_P(Cases, Table, ::testing::Values(1));\n"
                  "// TEST(InAComment, Not) is no test of its own line's start\n")
        self.assertEqual(judging.suite_filter(source), "Plain.*:WithFixture.*:*/Table.*")
        self.assertEqual(judging.suite_filter("int main() {}\n"), "")


class Leftovers(unittest.TestCase):
    """A test that leaves a process behind, even one that left its process group, leaves it
    only until its command ends."""

    def test_a_process_that_left_the_group_is_killed_with_its_command(self):
        with tempfile.TemporaryDirectory() as scratch:
            output = os.path.join(scratch, "out")
            starter = "import subprocess; print(subprocess.Popen(['sleep', '60'], start_new_session=True).pid)"
            status, _, timed_out = judging.run_bounded([sys.executable, "-c", starter], 30, scratch, output=output)
            self.assertEqual((status, timed_out), (0, False))
            sleeper = int(Path(output).read_text())

        def running():
            try:
                return Path("/proc", str(sleeper), "stat").read_text().rsplit(")", 1)[1].split()[0] not in "ZX"
            except OSError:
                return False

        deadline = time.monotonic() + 5
        while running() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(running(), f"process {sleeper} outlived its command")


if __name__ == "__main__":
    unittest.main()
