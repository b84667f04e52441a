"""The shared-folder test's verdict on the guest's lines. No guest runs
here."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from shares import judge_boot, judged, schedule  # noqa: E402

ONE, OTHER, MIXED = "a" * 32, "b" * 32, "c" * 32
DIGESTS = [ONE, OTHER]
# Run 0 is quiet with the first version, run 1 rewritten.
KINDS = {("none", 0): 0, ("none", 1): None, ("loose", 0): 0, ("loose", 1): None}


class Judged(unittest.TestCase):
    def test_each_kind_of_run(self):
        cases = (
            # the guest's line, its column, whether a judged mount may give it
            ("@@share none 0 0 %s clean" % ONE, "right", True),
            ("@@share none 0 0 %s clean" % OTHER, "stale", False),
            ("@@share none 0 0 %s clean" % MIXED, "torn", False),
            ("@@share none 0 1 none clean", "refused", False),
            ("@@share none 1 0 %s clean" % OTHER, "one version", True),
            ("@@share none 1 0 %s clean" % MIXED, "torn", False),
            ("@@share none 1 1 none clean", "refused", True),
            # A failure that leaves an image or a file behind.
            ("@@share none 1 1 %s clean" % ONE, "left behind", False),
            ("@@share none 1 1 none BIOSRom.bin.77-0.tmp ", "left behind", False),
            ("@@share none 0 0 %s BIOSRom.bin.77-0.tmp " % ONE, "left behind", False),
            ("@@share none 0 0 unreadable BIOSRom.bin.77-0.tmp ", "left behind", False),
            ("@@share none 0 0 unreadable clean", "torn", False),
        )
        for line, column, holds in cases:
            with self.subTest(line=line):
                self.assertEqual(judged(line, KINDS, DIGESTS), ("none", column, holds))

    def test_only_judged_mounts_fail_and_missing_runs_do(self):
        lines = [
            "@@tool Brindlecast",
            "@@share none 0 0 %s clean" % OTHER,
            "@@share loose 0 0 %s clean" % OTHER,
            "@@share loose 1 0 %s clean" % MIXED,
        ]
        rows, failures = judge_boot("6.12", "6.12.0", lines, KINDS, ["none", "loose"], 2, DIGESTS)
        self.assertEqual(len(rows), 2)
        self.assertEqual([column for column, _ in failures], ["stale", None])
        self.assertIn("the tool: Brindlecast", failures[0][1])
        self.assertIn("cache=none: 1 of 2 runs reported", failures[1][1])


class Schedule(unittest.TestCase):
    def test_quiet_runs_take_the_versions_in_turn_across_mounts(self):
        # As guest_nfs.sh and the host's side of guest_share.sh follow it.
        self.assertEqual(schedule(["none", "loose"], 3),
                         {("none", 0): 0, ("none", 1): None, ("none", 2): 1,
                          ("loose", 0): 0, ("loose", 1): None, ("loose", 2): 1})


if __name__ == "__main__":
    unittest.main()
