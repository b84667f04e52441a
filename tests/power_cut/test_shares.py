"""The shared-folder test's verdict on the guest's lines, its schedule, and
samba's smbd started beside a command. No guest runs here."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from samba import SMB_PORT, with_samba  # noqa: E402
from share_runs import judge_boot, judged, schedule, schedule_argument  # noqa: E402

ONE, OTHER, MIXED = "a" * 32, "b" * 32, "c" * 32
DIGESTS = [ONE, OTHER]
# Run 0 is quiet with the first version, run 1 rewritten.
KINDS = {"none": "0r", "loose": "0r"}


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
        rows, failures = judge_boot("6.12", "6.12.0", lines, KINDS, DIGESTS)
        self.assertEqual(len(rows), 2)
        self.assertEqual([column for column, _ in failures], ["stale", None])
        self.assertIn("the tool: Brindlecast", failures[0][1])
        self.assertIn("cache=none: 1 of 2 runs reported", failures[1][1])

    def test_a_success_that_lost_the_image_fails_a_shown_mount_too(self):
        for line in ("@@share loose 0 0 none BIOSRom.bin.77-0.tmp ", "@@share loose 0 0 unreadable clean",
                     "@@share loose 0 0 %s BIOSRom.bin.77-0.tmp " % ONE):
            with self.subTest(line=line):
                _, failures = judge_boot("7.2", "7.2.13", [line, "@@share loose 1 1 none clean"],
                                         {"loose": "0r"}, DIGESTS)
                self.assertEqual(len(failures), 1)
        _, failures = judge_boot("7.2", "7.2.13", ["@@share loose 0 0 %s clean" % OTHER,
                                                   "@@share loose 1 1 none BIOSRom.bin.77-0.tmp "],
                                 {"loose": "0r"}, DIGESTS)
        self.assertEqual(failures, [], "a stale run, and a refused one that left a file, are shown alone")

    def test_a_daemon_that_failed_is_named_with_its_log(self):
        lines = ["@@daemon smbd ended with status 1 before it served on port 445",
                 "@@daemon-log messaging_dgm_ref failed: File name too long"]
        _, failures = judge_boot("6.12", "6.12.0", lines, {"smb-plain": ""}, DIGESTS)
        self.assertEqual([text for _, text in failures], [
            "Linux 6.12.0: smbd ended with status 1 before it served on port 445; its last log lines:",
            "  messaging_dgm_ref failed: File name too long"])


class Schedule(unittest.TestCase):
    def test_quiet_runs_take_the_versions_in_turn_across_mounts(self):
        kinds = schedule(["none", "loose"], 3)
        self.assertEqual(kinds, {"none": "0r1", "loose": "0r1"})
        self.assertEqual(schedule_argument(schedule(["none", "nfs3"], 1)), "none:0,nfs3:1")


@unittest.skipUnless(shutil.which("smbd") and os.geteuid() == 0, "needs samba's smbd, and root for a network namespace")
class WithSamba(unittest.TestCase):
    """smbd beside a command that stands for qemu, in a namespace of its
    own."""

    def beside_smbd(self, state):
        with tempfile.TemporaryDirectory() as share:
            # qemu's network options, which the command is given last, are
            # sh's arguments here, unused.
            command = with_samba(["sh", "-c", "echo the guest ran", "sh"], state, share)
            result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        return result.returncode, result.stdout.decode(errors="replace").splitlines()

    def test_the_command_runs_once_smbd_serves(self):
        with tempfile.TemporaryDirectory() as state:
            self.assertEqual(self.beside_smbd(state), (0, ["the guest ran"]))

    def test_a_smbd_that_cannot_serve_is_told_with_its_log(self):
        with tempfile.TemporaryDirectory() as folder:
            # Past the length of a socket's path, as a state folder deep in
            # a build folder can be.
            state = os.path.join(folder, "d" * 100)
            os.mkdir(state)
            status, lines = self.beside_smbd(state)
        self.assertEqual(status, 1)
        self.assertNotIn("the guest ran", lines)
        self.assertRegex(lines[0], r"^@@daemon smbd ended with status \d+ before it served on port %d$" % SMB_PORT)
        self.assertTrue(any(line.startswith("@@daemon-log ") and "too long" in line for line in lines), lines)


if __name__ == "__main__":
    unittest.main()
