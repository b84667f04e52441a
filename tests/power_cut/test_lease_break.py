"""The lease-break test's verdict on the guest's lines. No guest runs here."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lease_break import judge_boot, judge_mount, judged  # noqa: E402

ONE, OTHER, MIXED = "a" * 32, "b" * 32, "c" * 32
VERSIONS = {ONE, OTHER}


class Judged(unittest.TestCase):
    def test_each_kind_of_run(self):
        cases = (
            # the guest's line, its column, whether it holds
            ("@@lease initramfs 1 asked early 1 none 1", "let in early: refused", True),
            ("@@lease initramfs 2147483647 asked early 0 %s 1" % ONE, "let in early: not refused", False),
            ("@@lease initramfs 2147483647 asked early 1 %s 1" % ONE, "let in early: not refused", False),
            ("@@lease initramfs 45 asked after-close 0 %s 1" % OTHER, "waited: one version", True),
            ("@@lease initramfs 45 asked after-close 0 %s 1" % MIXED, "waited: wrong", False),
            ("@@lease initramfs 45 asked after-close 0 none 1", "waited: wrong", False),
            # A refusal is right where the writer waited only at a setting
            # the tool does not trust.
            ("@@lease initramfs 0 asked after-close 1 none 1", "waited: refused", True),
            ("@@lease initramfs 45 asked after-close 1 none 1", "waited: refused", False),
            ("@@lease initramfs 45 asked none 0 %s 1" % ONE, "waited: wrong", False),
            ("@@lease initramfs 45 missed none 0 %s 1" % ONE, "missed", True),
            ("@@lease jfs 45 asked after-close 0 %s 0" % ONE, "waited: one version", True),
        )
        for line, column, holds in cases:
            with self.subTest(line=line):
                self.assertEqual(judged(line, VERSIONS), (column, holds))

    def test_a_setting_where_the_writer_never_asked_fails(self):
        lines = [
            "@@tool Brindlecast",
            "@@lease initramfs 45 missed none 0 %s 1" % ONE,
            "@@lease initramfs 1 asked early 1 none 1",
        ]
        rows, failures = judge_boot("6.12", "6.12.0", lines, [("initramfs", 45), ("initramfs", 1)], VERSIONS)
        self.assertEqual(len(rows), 2)
        self.assertEqual(len(failures), 1)
        self.assertIn("initramfs, lease-break time 45: the writer asked during no read", failures[0])


class OnADisk(unittest.TestCase):
    def test_the_tool_may_sleep_only_in_the_initramfs(self):
        cases = (
            # the run's sleeps on the disk, and whether the boot holds
            ("0", True),
            ("1", False),
            ("unknown", False),
        )
        for sleeps, holds in cases:
            with self.subTest(sleeps=sleeps):
                lines = [
                    "@@lease initramfs 45 asked after-close 0 %s 3" % ONE,
                    "@@mounted udf rw,iocharset=utf8",
                    "@@lease udf 45 asked after-close 0 %s %s" % (ONE, sleeps),
                ]
                rows, failures = judge_boot("6.1", "6.1.0", lines, [("initramfs", 45), ("udf", 45)], VERSIONS)
                self.assertEqual(failures == [], holds, failures)
                self.assertTrue(rows[1].endswith(" | %d |" % (sleeps != "0")), rows[1])

    def test_where_the_tool_lets_the_stamp_settle_it_may_sleep(self):
        cases = (
            # the kernel, the run on a disk, whether the boot holds
            # Where the kernel grants no lease, the writer is let in, and
            # writes only after the run: one version, or a refusal.
            ("7.2", "@@lease hfsplus 45 asked early 1 none 2", True),
            ("7.2", "@@lease hfsplus 45 asked early 0 %s 2" % ONE, True),
            ("7.2", "@@lease hfsplus 45 asked early 0 %s 2" % MIXED, False),
            ("6.12", "@@lease hfsplus 45 asked after-close 0 %s 2" % ONE, False),
            # 7.2's ntfs is local: the lease keeps the writer out, no sleep.
            ("7.2", "@@lease ntfs 45 asked after-close 0 %s 0" % ONE, True),
            ("7.2", "@@lease ntfs 45 asked after-close 0 %s 1" % ONE, False),
            ("7.2", "@@lease ntfs 45 asked early 0 %s 0" % ONE, False),
        )
        for kernel, line, holds in cases:
            with self.subTest(kernel=kernel, line=line):
                place = line.split()[1]
                lines = ["@@mounted %s rw" % place, line]
                _, failures = judge_boot(kernel, kernel + ".0", lines, [(place, 45)], VERSIONS)
                self.assertEqual(failures == [], holds, failures)

    def test_each_mount(self):
        cases = (
            # the guest's line, the failure it gives
            ("@@mounted hfsplus rw,umask=22,uid=0,gid=0,nls=utf8", None),
            ("@@mounted jfs ro,iocharset=utf8", "jfs mounted read-only"),
            ("@@mounted nilfs2 rw,errors=ro", None),
            ("@@unmounted hfsplus mount: Invalid argument", "hfsplus did not mount: mount: Invalid argument"),
        )
        for line, failure in cases:
            with self.subTest(line=line):
                self.assertEqual(judge_mount(line), failure)

    def test_a_disk_that_did_not_mount_fails(self):
        lines = ["@@unmounted nilfs2 mount: Invalid argument"]
        _, failures = judge_boot("6.12", "6.12.0", lines, [("nilfs2", 45)], VERSIONS)
        self.assertEqual(len(failures), 2, failures)


if __name__ == "__main__":
    unittest.main()
