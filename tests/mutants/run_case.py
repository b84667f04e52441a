#!/usr/bin/env python3
"""Runs one case of an end-to-end script against a tool command, as the
script itself would, and writes what unittest counted to RESULT-FILE as
JSON: the tests that ran (less those skipped whole), those that failed an
assertion, and those that ended in an error.

    run_case.py RESULT-FILE SCRIPT CLASS.METHOD -- TOOL-COMMAND...

The counts go to a file of their own: the tests' own processes may write to
standard output, and a runner that dies writes no file at all.
"""

import importlib
import json
import os
import sys
import unittest


class CountingResult(unittest.TextTestResult):
    """Tells a test skipped whole from one of its subtests skipped."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.current = None
        self.skipped_whole = 0

    def startTest(self, test):
        super().startTest(test)
        self.current = test

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        if test is self.current:
            self.skipped_whole += 1


def main():
    result_file, script, case = sys.argv[1:4]
    # The script takes its tool command from after "--", as when it runs.
    sys.argv = [script] + sys.argv[sys.argv.index("--") :]
    sys.path.insert(0, os.path.dirname(os.path.abspath(script)))
    module = importlib.import_module(os.path.splitext(os.path.basename(script))[0])
    # A name that the script lacks becomes a test that ends in an error.
    suite = unittest.defaultTestLoader.loadTestsFromName(case, module)
    result = unittest.TextTestRunner(resultclass=CountingResult, verbosity=2).run(suite)
    counts = {
        "ran": result.testsRun - result.skipped_whole,
        "failures": len(result.failures),
        "errors": len(result.errors),
    }
    with open(result_file, "w") as file:
        json.dump(counts, file)


if __name__ == "__main__":
    main()
