# SPDX-License-Identifier: MIT
"""How a mutant is judged: its platform's build of the runner's own, made from that platform's
copy of the tree and built incrementally, then the tests in tiers, each only for a mutant that
the tiers before it let live:
  fast         the GoogleTest programs that ctest runs outside the end-to-end label, those whose
               build reads the mutated file, side by side, all stopped at the first failure:
               first only the suites of the file's own test file (tests/**/NAME_test.cpp), where
               it has one, which kill most mutants in seconds, then each program whole;
  end-to-end   the end-to-end table (Linux: ctest -L e2e; Windows: the same cases under wine);
  USB stage    for the Linux driver backend, two scenarios of the USB stage (the updater
               through the kernel's real USB serial driver): a complete update, and one ended
               by SIGTERM mid-transfer, whose give-back at the signal only that driver shows.
Every test run has a time limit taken from the same run without a mutant; a run that overstays
it is stopped and counts as a failure, so that a hang is a kill."""

import itertools
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(REPO, "build")
STATE = os.path.join(BUILD, "mutation")

# A limit is this many times the run without a mutant, and never below the floor.
LIMIT_FACTOR = 4
LIMIT_FLOOR_S = 60


def suite_filter(test_source):
    """A GoogleTest filter of the suites that a test file defines; empty when it defines none."""
    plain = re.findall(r"^\s*TEST(?:_F)?\(\s*(\w+)\s*,", test_source, re.M)
    parameterised = re.findall(r"^\s*TEST_P\(\s*(\w+)\s*,", test_source, re.M)
    patterns = [f"{suite}.*" for suite in plain] + [f"*/{suite}.*" for suite in parameterised]
    return ":".join(dict.fromkeys(patterns))


class Unjudgeable(Exception):
    """The tests cannot judge here: they fail without a mutant, or the build does not build."""


class Stopped(Exception):
    """The run is being stopped (Ctrl+C, a signal): the mutant at hand is not judged."""


# Every command running now, so that a stop ends them all; and whether the run is stopping.
running_commands = set()
running_lock = threading.Lock()
stopping = threading.Event()


def stop_everything():
    """Stops the run: no new command starts, and every running one is ended."""
    stopping.set()
    with running_lock:
        commands = list(running_commands)
    for command in commands:
        command.stop()


def log(text):
    print(text, flush=True)


# Marks every process a command starts, in its environment, which its children inherit.
COMMAND_MARK = "VELTRIK_MUTATION_COMMAND"
command_numbers = itertools.count(1)


def processes_marked(mark):
    """The processes whose environment holds mark: a command's descendants, those that left its
    process group (setsid, as a test's child without a terminal does) too."""
    needle = f"{COMMAND_MARK}={mark}".encode() + b"\0"
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit() and int(name) != os.getpid():
            try:
                if needle in b"\0" + Path("/proc", name, "environ").read_bytes():
                    found.append(int(name))
            except OSError:
                pass  # gone meanwhile, or not ours to read
    return found


class Bounded:
    """A command run in a process group of its own, within a time limit. Output goes to the
    file `output` (or nowhere). stop() ends the whole group: asked first (SIGTERM), then killed.
    With `sweep`, whatever the command left running when it ends is killed, wherever it went."""

    def __init__(self, command, cwd, env=None, output=None, sweep=True):
        if stopping.is_set():
            raise Stopped()
        self.output = output
        self.started = time.monotonic()
        self.sink = open(output, "wb") if output else subprocess.DEVNULL
        self.sweep = sweep
        self.mark = f"{os.getpid()}.{next(command_numbers)}"
        env = dict(os.environ if env is None else env, **{COMMAND_MARK: self.mark})
        self.process = subprocess.Popen(command, cwd=cwd, env=env, stdout=self.sink, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, start_new_session=True)
        with running_lock:
            running_commands.add(self)

    def wait(self, limit_s):
        """(exit status, seconds, timed out); past the limit the group is stopped. Raises
        Stopped when the run stops meanwhile."""
        try:
            status = self.process.wait(timeout=limit_s)
            if stopping.is_set():
                raise Stopped()
            return status, time.monotonic() - self.started, False
        except subprocess.TimeoutExpired:
            self.stop()
            return None, time.monotonic() - self.started, True
        except BaseException:
            self.stop()
            raise
        finally:
            with running_lock:
                running_commands.discard(self)
            self.kill_leftovers()
            self.close()

    def stop(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.process.pid, sig)
            except ProcessLookupError:
                break
            try:
                self.process.wait(timeout=10)
                break
            except subprocess.TimeoutExpired:
                continue
        # What the group left behind once its leader has gone.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def kill_leftovers(self):
        for pid in processes_marked(self.mark) if self.sweep else ():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def close(self):
        if self.output and not self.sink.closed:
            self.sink.close()


def run_bounded(command, limit_s, cwd, env=None, output=None, sweep=True):
    """Runs command to its end or its time limit: (exit status, seconds, timed out)."""
    return Bounded(command, cwd, env, output, sweep).wait(limit_s)


def first_failure(path):
    """The first failed test that a GoogleTest or ctest output names, or None."""
    try:
        text = Path(path).read_text(errors="replace")
    except OSError:
        return None
    found = re.search(r"^\[  FAILED  \] (\S+)", text, re.M) or re.search(r"\d+ - (\S+) \(Failed\)", text)
    return found.group(1) if found else None


class Platform:
    """One platform's build of the runner's own, and the tests that judge mutants on it."""

    def __init__(self, name, preset, tree, jobs, nice):
        self.name, self.preset, self.tree, self.jobs, self.nice = name, preset, tree, jobs, nice
        self.dir = os.path.join(BUILD, f"mutation-{preset}")
        self.work = os.path.join(STATE, name)
        self.programs = []  # the fast tier: dicts of command, cwd, env, name, inputs, seconds
        self.fixtures = []  # ctest tests to run once before the programs (a wine prefix)
        self.tier_seconds = {}  # tier name -> seconds without a mutant
        self.prepared = False
        # A test's leftovers are killed when its command ends (see Bounded).
        self.sweep = True
        # What the test preset of the same name sets for its tests (the sanitizers' options).
        self.test_env = dict(os.environ)
        presets = json.loads(Path(REPO, "CMakePresets.json").read_text())
        for test_preset in presets.get("testPresets", []):
            if test_preset["name"] == preset:
                self.test_env.update(test_preset.get("environment", {}))

    # --- building ----------------------------------------------------------------------------
    def niced(self, command):
        return ["nice", "-n", str(self.nice)] + command if self.nice else command

    def configure(self, preset=None, directory=None):
        """Configures the build (or another of the same tree) from the developers' preset, but
        without -Werror: a mutant that only draws a warning is judged by the tests like any other."""
        preset, directory = preset or self.preset, directory or self.dir
        os.makedirs(self.work, exist_ok=True)
        cache = os.path.join(directory, "CMakeCache.txt")
        if os.path.exists(cache) and f"CMAKE_HOME_DIRECTORY:INTERNAL={self.tree}\n" not in Path(cache).read_text():
            shutil.rmtree(directory)  # made from another source tree
        command = ["cmake", "--preset", preset, "-B", directory, "-DVELTRIK_WERROR=OFF", "-DVELTRIK_BENCHMARKS=OFF"]
        output = os.path.join(self.work, "configure.log")
        status, _, _ = run_bounded(command, 600, self.tree, output=output)
        if status != 0:
            raise Unjudgeable(f"{self.name}: cmake does not configure {directory} (see {output})")

    def build(self, targets=(), directory=None, limit_s=3600):
        """True when the targets (everything when none are named) build."""
        command = self.niced(["ninja", "-C", directory or self.dir, "-j", str(self.jobs)] + list(targets))
        status, _, timed_out = run_bounded(command, limit_s, self.tree, output=os.path.join(self.work, "build.log"))
        return status == 0 and not timed_out

    def build_error(self):
        try:
            lines = Path(self.work, "build.log").read_text(errors="replace").splitlines()
        except OSError:
            return ""
        errors = [line for line in lines if " error: " in line or line.startswith("FAILED:")]
        return (errors[1] if len(errors) > 1 else errors[0] if errors else "").strip()

    def ninja_inputs(self, target):
        out = subprocess.run(["ninja", "-C", self.dir, "-t", "inputs", target], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, check=False).stdout
        return {os.path.normpath(os.path.join(self.dir, line)) for line in out.split()}

    # --- the tests ---------------------------------------------------------------------------
    def prepare(self):
        """Configures and builds, finds the fast tier's programs and times every tier that
        will be needed first, without a mutant. Raises Unjudgeable when they fail."""
        if self.prepared:
            return
        log(f"{self.name}: building {os.path.relpath(self.dir, REPO)} from {os.path.relpath(self.tree, REPO)} "
            "without a mutant")
        self.configure()
        if not self.build():
            raise Unjudgeable(f"{self.name}: the build without a mutant fails: {self.build_error()}")
        self.find_programs()
        for fixture in self.fixtures:
            status, _, _ = run_bounded(["ctest", "--test-dir", self.dir, "-R", f"^{re.escape(fixture)}$"], 600,
                                       self.tree, output=os.path.join(self.work, "fixture.log"))
            if status != 0:
                raise Unjudgeable(f"{self.name}: the test set-up {fixture} fails")
        for attempt in (1, 2):
            failed = self.time_fast_tier()
            if not failed:
                break
            if attempt == 2:
                raise Unjudgeable(f"{self.name}: {failed} fails without any mutant (output in {self.work})")
            log(f"{self.name}: {failed} failed without a mutant; once more")
        self.prepared = True

    def find_programs(self):
        listing = subprocess.run(["ctest", "--test-dir", self.dir, "--show-only=json-v1"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True, check=True).stdout
        grouped = {}
        for test in json.loads(listing)["tests"]:
            properties = {p["name"]: p["value"] for p in test.get("properties", [])}
            command = test.get("command") or []
            if "FIXTURES_SETUP" in properties and "e2e" not in properties.get("LABELS", []):
                self.fixtures.append(test["name"])
            filters = [a for a in command if a.startswith("--gtest_filter=")]
            if not filters:
                continue  # not a GoogleTest program: the packaging scripts, --version checks
            base = tuple(a for a in command if not a.startswith("--gtest_"))
            key = (base, properties.get("WORKING_DIRECTORY", self.dir))
            entry = grouped.setdefault(key, {"names": [], "e2e": False,
                                             "env": properties.get("ENVIRONMENT", [])})
            if "e2e" in properties.get("LABELS", []):
                entry["e2e"] = True
            else:
                entry["names"].append(filters[0].split("=", 1)[1])
        for (base, cwd), entry in sorted(grouped.items()):
            if not entry["names"]:
                continue
            executable = next(a for a in base if os.path.realpath(a).startswith(os.path.realpath(self.dir)))
            target = os.path.relpath(executable, self.dir)
            command = list(base) + ["--gtest_fail_fast", "--gtest_brief=1"]
            if entry["e2e"]:
                command.append("--gtest_filter=" + ":".join(entry["names"]))
            env = dict(self.test_env)
            env.update(item.split("=", 1) for item in entry["env"])
            self.programs.append({"name": os.path.basename(executable), "target": target, "command": command,
                                  "cwd": cwd, "env": env, "inputs": self.ninja_inputs(target), "seconds": 60.0})

    def time_fast_tier(self):
        """Runs every program once without a mutant and keeps its time; the failing one's name, or None."""
        for program in self.programs:
            output = os.path.join(self.work, f"baseline-{program['name']}.log")
            status, seconds, timed_out = run_bounded(self.niced(program["command"]), 1800, cwd=program["cwd"],
                                                     env=program["env"], output=output, sweep=self.sweep)
            if status != 0 or timed_out:
                return program["name"]
            program["seconds"] = seconds
        return None

    def programs_reading(self, path):
        """The fast tier's programs whose build reads the file; all of them for a header, whose
        readers ninja learns only while compiling."""
        if not path.endswith((".cpp", ".cc")):
            return list(self.programs)
        return [p for p in self.programs if os.path.join(self.tree, path) in p["inputs"]]

    def own_tests(self, path):
        """A GoogleTest filter of the suites in the file's own test file, or None."""
        stem = os.path.splitext(os.path.basename(path))[0]
        filters = [suite_filter(test_file.read_text(errors="replace"))
                   for test_file in sorted(Path(self.tree, "tests").rglob(f"{stem}_test.cpp"))]
        return ":".join(f for f in filters if f) or None

    def run_fast_tier(self, programs, only=None):
        """Runs the programs side by side, at most `jobs` at a time, longest first; stops all at
        the first failure. Returns (killed, what killed it). With `only` (a GoogleTest filter)
        just those tests, of the programs that ctest runs whole."""
        if only:
            programs = [dict(p, command=p["command"] + [f"--gtest_filter={only}"]) for p in programs
                        if not any(a.startswith("--gtest_filter=") for a in p["command"])]
        pending = sorted(programs, key=lambda p: -p["seconds"])
        done = queue.Queue()
        running = {}  # name -> Bounded
        verdict = (False, None)

        def judge(program, run):
            limit = max(LIMIT_FLOOR_S, LIMIT_FACTOR * program["seconds"])
            try:
                status, _, timed_out = run.wait(limit)
            except Stopped:
                done.put((program, None))
                return
            if timed_out:
                done.put((program, f"{program['name']}: no end within {limit:.0f} s"))
            elif status != 0:
                done.put((program, f"{program['name']}: {first_failure(run.output) or f'exit status {status}'}"))
            else:
                done.put((program, None))

        workers = []
        try:
            while pending or running:
                while pending and len(running) < self.jobs:
                    program = pending.pop(0)
                    run = Bounded(self.niced(program["command"]), program["cwd"], program["env"],
                                  os.path.join(self.work, f"mutant-{program['name']}.log"), self.sweep)
                    running[program["name"]] = run
                    workers.append(threading.Thread(target=judge, args=(program, run), daemon=True))
                    workers[-1].start()
                program, failure = done.get()
                running.pop(program["name"], None)
                if failure and not verdict[0]:
                    verdict = (True, failure)
                    pending = []
                    for run in running.values():
                        run.stop()
        finally:
            for run in running.values():
                run.stop()
            for worker in workers:
                worker.join()
            if verdict[0] or running:
                self.after_stop()
        if stopping.is_set():
            raise Stopped()
        return verdict

    def after_stop(self):
        """Clears up after test programs that were stopped."""

    # --- the further tiers --------------------------------------------------------------------
    def further_tiers(self, path):
        """The tiers after the fast one for a mutant of this file."""
        return []

    def time_tier(self, tier):
        """Runs a further tier once without a mutant, to learn its time. Raises Unjudgeable when
        it fails; a tier that cannot run on this machine (exit status 77) is left out."""
        if tier.name in self.tier_seconds:
            return
        tier.prerequisite()
        if not self.build(tier.targets):
            raise Unjudgeable(f"{self.name}: {tier.name}: does not build without a mutant: {self.build_error()}")
        output = os.path.join(self.work, f"baseline-{tier.name.replace(' ', '-')}.log")
        status, seconds, timed_out = run_bounded(self.niced(tier.command), 3600, self.tree, self.test_env, output, self.sweep)
        if status == 77:
            self.tier_seconds[tier.name] = None
            log(f"{self.name}: the {tier.name} cannot run here and is left out (see {output})")
        elif status != 0 or timed_out:
            raise Unjudgeable(f"{self.name}: the {tier.name} fails without any mutant (see {output})")
        else:
            self.tier_seconds[tier.name] = seconds

    def runs_here(self, tier):
        return self.tier_seconds.get(tier.name, 0) is not None

    def judge_tier(self, tier):
        """Builds the tier's targets with the mutant and runs it; (killed, what killed it)."""
        tier.prerequisite()
        if not self.build(tier.targets):
            return True, f"{tier.name}: does not build: {self.build_error()}"
        output = os.path.join(self.work, f"mutant-{tier.name.replace(' ', '-')}.log")
        limit = max(LIMIT_FLOOR_S * 5, LIMIT_FACTOR * self.tier_seconds[tier.name])
        status, _, timed_out = run_bounded(self.niced(tier.command), limit, self.tree, self.test_env, output, self.sweep)
        if timed_out:
            self.after_stop()
            return True, f"{tier.name}: no end within {limit:.0f} s"
        if status != 0:
            return True, f"{tier.name}: {first_failure(output) or f'exit status {status}'}"
        return False, None


class Tier:
    """A tier after the fast one: the targets it needs built, its command, and what must be in
    place before it builds."""

    def __init__(self, name, targets, command, prerequisite=lambda: None):
        self.name, self.targets, self.command, self.prerequisite = name, targets, command, prerequisite


class Linux(Platform):
    """The Linux files, built with AddressSanitizer and UndefinedBehaviorSanitizer as the test
    command's sanitizer stage builds them: a mutant that reads or writes out of bounds, or
    overflows, is killed there even where the program happens to go on as before."""

    def __init__(self, jobs, nice):
        super().__init__("linux", "clang-san", os.path.join(STATE, "tree"), jobs, nice)

    def further_tiers(self, path):
        tiers = [Tier("end-to-end table", ["veltrik_e2e_tests"],
                      ["ctest", "--test-dir", self.dir, "-L", "e2e", "-j", str(self.jobs), "--stop-on-failure",
                       "--output-on-failure"])]
        if path == "link/driver_linux.cpp":
            # The driver backend's settings reach the chip only through the kernel's USB serial
            # driver. The stage builds its static updater from the tree it is in, with the mutant.
            tiers.append(Tier("USB stage", ["veltrik-sim", "veltrik-fwu", "veltrik_reruns"],
                              ["python3", os.path.join(self.tree, "tests", "usb", "usb_stage.py"), self.dir, "--only",
                               "complete_update", "sigterm_mid_transfer", "--work", os.path.join(self.work, "usb")],
                              self.configure_usb_static_build))
        return tiers

    def configure_usb_static_build(self):
        """The USB stage's static updater, in the runner's own directory and without -Werror."""
        static = os.path.join(self.work, "usb", "static")
        if not os.path.exists(os.path.join(static, "build.ninja")):
            sys.path.insert(0, os.path.join(self.tree, "tests", "usb"))
            import guest  # noqa: E402 (the stage's own way of building it)
            guest.configure_static(static, werror=False)


class Windows(Platform):
    """The Windows files, in a copy of the tree of their own: their mutants are judged side by
    side with the Linux ones, whose mutants of the shared files must not reach this build."""

    def __init__(self, jobs, nice):
        super().__init__("windows", "mingw", os.path.join(STATE, "tree-windows"), jobs, nice)
        # The Linux end-to-end program that runs the Windows one under wine, from this tree,
        # where no file it is made of is ever mutated.
        self.linux_dir = os.path.join(BUILD, "mutation-gcc-wine")
        # The programs side by side share the prefix's wine server and its services, which the
        # first of them started: they outlive it, and are ended by after_stop.
        self.sweep = False

    @staticmethod
    def missing():
        """Why the Windows mutants cannot be judged here, or None."""
        if shutil.which("x86_64-w64-mingw32-g++-posix") is None:
            return "the mingw-w64 cross compiler x86_64-w64-mingw32-g++-posix is not installed"
        if shutil.which("wine64") is None and not os.access("/usr/lib/wine/wine64", os.X_OK):
            return "wine64 is not installed"
        return None

    def after_stop(self):
        # A test stopped under wine can leave its programs to the wine server of the build's prefix.
        env = dict(os.environ, WINEPREFIX=os.path.join(self.dir, "wine-prefix"))
        wineserver = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
        subprocess.run([wineserver, "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=False)

    def further_tiers(self, path):
        return [Tier("end-to-end table under wine", ["veltrik-update", "ftd2xx_serial_port", "console_launcher"],
                     [os.path.join(self.tree, "dev"), "e2e-under-wine", self.linux_dir, self.dir],
                     self.linux_end_to_end_program)]

    def linux_end_to_end_program(self):
        if not os.path.exists(os.path.join(self.linux_dir, "build.ninja")):
            self.configure("gcc", self.linux_dir)
        if not self.build(["veltrik_e2e_tests"], self.linux_dir):
            raise Unjudgeable(f"windows: the Linux end-to-end program does not build: {self.build_error()}")
