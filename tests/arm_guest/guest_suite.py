"""The end-to-end suite in the guest: each script's cases, some scripts at a
time, the tool run natively on the guest's kernel. Each script's output is
printed whole once it ends, then one line with the counts of all cases:

    @@result N passed, N failed, N skipped

    guest_suite.py SUITE-FOLDER

SUITE-FOLDER holds the tool, tests/e2e as in the source tree, and
suite.json, which names the scripts, those of them that run alone (they
signal a run in the middle of its write), how many run at a time, and the
environment that CTest would give them. Each script runs in a process of
its own, as "guest_suite.py --script SCRIPT TOOL", which counts its cases
as one would: a case with subtests is one case.
"""

import collections
import json
import os
import re
import runpy
import subprocess
import sys
import threading
import types
import unittest

# A script that neither ends nor is ended by its own timeouts within this
# long is stopped, and counts as failed.
SCRIPT_TIMEOUT_SECONDS = 3600
COUNTS = re.compile(r"^@@counts (\d+) (\d+) (\d+)$", re.MULTILINE)


class CaseOutcomes(unittest.TextTestResult):
    """unittest's result, which also keeps each case's outcome: failed if
    it or any of its subtests failed, passed if it or any subtest passed,
    and skipped otherwise (skipped whole, or in every subtest)."""

    def __init__(self, *arguments, **options):
        super().__init__(*arguments, **options)
        self.seen = collections.defaultdict(set)

    def note(self, test, outcome):
        self.seen[getattr(test, "test_case", test).id()].add(outcome)

    def outcomes(self):
        return [next(o for o in ("failed", "passed", "skipped") if o in seen) for seen in self.seen.values()]

    def addSuccess(self, test):
        super().addSuccess(test)
        self.note(test, "passed")

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        self.note(test, "skipped")

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.note(test, "failed")

    def addError(self, test, err):
        super().addError(test, err)
        self.note(test, "failed")

    def addUnexpectedSuccess(self, test):
        super().addUnexpectedSuccess(test)
        self.note(test, "failed")

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        self.note(test, "passed" if err is None else "failed")


def run_one_script(path, tool):
    """Runs the cases of the script at `path` here, as its own main would,
    and prints their outcomes' counts last."""
    sys.argv = [path, "--", tool]
    sys.path.insert(0, os.path.dirname(path))
    module = runpy.run_path(path, run_name="guest_script")
    suite = unittest.defaultTestLoader.loadTestsFromModule(types.SimpleNamespace(**module))
    result = unittest.TextTestRunner(resultclass=CaseOutcomes, verbosity=2, stream=sys.stdout).run(suite)
    outcomes = result.outcomes()
    print("@@counts %d %d %d" % (outcomes.count("passed"), outcomes.count("failed"), outcomes.count("skipped")),
          flush=True)


def counts(output):
    """(passed, failed, skipped) as the script printed them last; a script
    that did not get that far is one failure."""
    found = COUNTS.findall(output)
    return tuple(int(n) for n in found[-1]) if found else (0, 1, 0)


class Suite:
    def __init__(self, folder):
        self.folder = folder
        with open(os.path.join(folder, "suite.json")) as file:
            self.settings = json.load(file)
        self.totals = [0, 0, 0]
        self.printing = threading.Lock()

    def run_script(self, script):
        command = [sys.executable, __file__, "--script", os.path.join(self.folder, "tests", "e2e", "test_%s.py" % script),
                   os.path.join(self.folder, "brindlecast")]  # fmt: skip
        environment = dict(os.environ, **self.settings["environment"])
        try:
            result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, env=environment, timeout=SCRIPT_TIMEOUT_SECONDS)
            output = result.stdout.decode(errors="replace")
        except subprocess.TimeoutExpired as expired:
            output = (expired.stdout or b"").decode(errors="replace") + "\n(stopped after %d s)\n" % expired.timeout
        found = counts(output)
        with self.printing:
            print("@@script %s: %d passed, %d failed, %d skipped" % ((script,) + found), flush=True)
            print(output, flush=True)
            for index, count in enumerate(found):
                self.totals[index] += count

    def run_in_turns(self, scripts, at_a_time):
        pending = list(scripts)
        lock = threading.Lock()

        def worker():
            while True:
                with lock:
                    if not pending:
                        return
                    script = pending.pop(0)
                self.run_script(script)

        workers = [threading.Thread(target=worker) for _ in range(at_a_time)]
        for thread in workers:
            thread.start()
        for thread in workers:
            thread.join()

    def run(self):
        alone = self.settings["alone"]
        self.run_in_turns([s for s in self.settings["scripts"] if s not in alone], self.settings["at_a_time"])
        self.run_in_turns(alone, 1)


def main():
    if sys.argv[1] == "--script":
        run_one_script(*sys.argv[2:])
        return
    folder = sys.argv[1]
    suite = Suite(folder)
    temporary = suite.settings["environment"]["TMPDIR"]
    leftovers = [sys.executable, os.path.join(folder, "tests", "e2e", "leftovers.py")]
    subprocess.run(leftovers + ["make", temporary], check=True)
    suite.run()
    # What a case left behind, a mount, a loop device or a process, is a
    # failure of its own.
    left = subprocess.run(leftovers + ["check", temporary], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    print("@@leftovers\n" + left.stdout.decode(errors="replace"), flush=True)
    if left.returncode != 0:
        suite.totals[1] += 1
    print("@@result %d passed, %d failed, %d skipped" % tuple(suite.totals), flush=True)


if __name__ == "__main__":
    main()
