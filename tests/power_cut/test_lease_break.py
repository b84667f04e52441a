"""The lease-break test's verdict on the guest's lines. No guest runs here."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lease_break import judge_boot, judged  # noqa: E402

ONE, OTHER, MIXED = "a" * 32, "b" * 32, "c" * 32
VERSIONS = {ONE, OTHER}


class Judged(unittest.TestCase):
    def test_each_kind_of_run(self):
        cases = (
            # the guest's line, its column, whether it holds
            ("@@lease 1 asked early 1 none", "let in early: refused", True),
            ("@@lease 2147483647 asked early 0 " + ONE, "let in early: not refused", False),
            ("@@lease 2147483647 asked early 1 " + ONE, "let in early: not refused", False),
            ("@@lease 45 asked after-close 0 " + OTHER, "waited: one version", True),
            ("@@lease 45 asked after-close 0 " + MIXED, "waited: wrong", False),
            ("@@lease 45 asked after-close 0 none", "waited: wrong", False),
            # A refusal is right where the writer waited only at a setting
            # the tool does not trust.
            ("@@lease 0 asked after-close 1 none", "waited: refused", True),
            ("@@lease 45 asked after-close 1 none", "waited: refused", False),
            ("@@lease 45 asked none 0 " + ONE, "waited: wrong", False),
            ("@@lease 45 missed none 0 " + ONE, "missed", True),
        )
        for line, column, holds in cases:
            with self.subTest(line=line):
                self.assertEqual(judged(line, VERSIONS), (column, holds))

    def test_a_setting_where_the_writer_never_asked_fails(self):
        lines = ["@@tool Brindlecast", "@@lease 45 missed none 0 " + ONE, "@@lease 1 asked early 1 none"]
        rows, failures = judge_boot("6.12", "6.12.0", lines, [45, 1], VERSIONS)
        self.assertEqual(len(rows), 2)
        self.assertEqual(len(failures), 1)
        self.assertIn("lease-break time 45: the writer asked during no read", failures[0])


if __name__ == "__main__":
    unittest.main()
