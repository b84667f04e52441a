#!/usr/bin/env python3
"""End-to-end cases for the moments around the commit point, made to happen
on purpose: strace delays or fails one system call of the run, and a run
short of descriptors cannot open what it needs for the commit. Before the
commit point a failure leaves the folder as it was; from it on, nothing but
SIGKILL ends the run.

    test_commit_window.py [unittest options] -- TOOL-COMMAND...
"""

import glob
import os
import resource
import shutil
import signal
import subprocess
import time
import unittest

from harness import (
    BANNER,
    OLD_IMAGE,
    PLACE_FAILS,
    SANITIZED_BUILD,
    SUCCESS,
    TOOL,
    WRITE_FAILS,
    Case,
    Run,
    console,
    main,
    noise,
    package,
    report,
)
from processes import MIB, NATIVE_LINUX_ONLY, tool_process

# How long strace holds the rename back, in microseconds.
RENAME_DELAY_US = 1_500_000
# The C library names the rename and the link by any of these calls.
RENAMES = "rename,renameat,renameat2"
LINKS = "link,linkat"
ENOUGH_TIME = 60


def strace(*injections):
    """A prefix that runs the tool under strace with each injection, and
    prints nothing of its own."""
    prefix = ["strace", "-f", "-qq", "-o", os.devnull]
    for injection in injections:
        prefix += ["-e", "inject=" + injection]
    return prefix


@NATIVE_LINUX_ONLY
@unittest.skipIf(shutil.which("strace") is None, "needs strace (Debian strace)")
@unittest.skipIf(SANITIZED_BUILD, "LeakSanitizer cannot run under ptrace, and needs descriptors of its own")
class CommitWindow(Case):
    def setUp(self):
        super().setUp()
        self.image = noise(2 * MIB, 31)
        self.put_package(package(self.image))
        self.put("BIOSRom.bin", OLD_IMAGE)

    def assert_new_image(self, run):
        self.assert_run(run, 0, BANNER + report(7, "$") + [SUCCESS], [])
        self.assertEqual(self.get("BIOSRom.bin"), self.image)
        self.assert_folder_holds("BIOSRom.bin")

    def test_signal_during_the_move_comes_too_late(self):
        # The image is linked in under its temporary name just before the
        # rename, which strace holds back while the signal is sent.
        for signal_number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, 32, 33, signal.SIGRTMAX):
            with self.subTest(signal=signal_number):
                self.put("BIOSRom.bin", OLD_IMAGE)
                child = subprocess.Popen(
                    strace("%s:delay_enter=%d" % (RENAMES, RENAME_DELAY_US)) + TOOL,
                    cwd=self.folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                )
                deadline = time.monotonic() + ENOUGH_TIME
                while not glob.glob(self.path("BIOSRom.bin.*.tmp")) and time.monotonic() < deadline:
                    time.sleep(0.005)
                tool = tool_process(child.pid)
                self.assertIsNotNone(tool, "the run ended before its move")
                os.kill(tool, signal_number)
                stdout, stderr = child.communicate(timeout=ENOUGH_TIME)
                self.assertEqual((child.returncode, stdout, stderr),
                                 (0, console(BANNER + report(7, "$") + [SUCCESS]), b""))
                self.assertEqual(self.get("BIOSRom.bin"), self.image)
                self.assert_folder_holds("BIOSRom.bin")

    def test_failed_link_leaves_the_folder_as_it_was(self):
        run = Run(self.folder, prefix=strace("%s:error=ENOSPC" % LINKS))
        self.assert_run(run, 1, BANNER + report(7, "$"), PLACE_FAILS)
        self.assert_unchanged(OLD_IMAGE)

    def test_image_sync_that_the_file_system_does_not_offer(self):
        # EINVAL or EOPNOTSUPP from the image's sync means that the file
        # system cannot put it on the device: the run fails before the move.
        for injection in ("fdatasync:error=EINVAL", "fdatasync,fsync:error=EOPNOTSUPP"):
            with self.subTest(injection):
                self.put("BIOSRom.bin", OLD_IMAGE)
                run = Run(self.folder, prefix=strace(injection))
                self.assert_run(run, 1, BANNER + report(7, "$"), WRITE_FAILS)
                self.assert_unchanged(OLD_IMAGE)

    def test_folder_sync_that_the_file_system_does_not_offer(self):
        # The image is synced again under its final name, then the folder:
        # some file systems cannot sync a folder, which costs nothing.
        for error in ("EINVAL", "EOPNOTSUPP"):
            with self.subTest(error):
                self.put("BIOSRom.bin", OLD_IMAGE)
                self.assert_new_image(Run(self.folder, prefix=strace("fsync:error=%s:when=2" % error)))

    def test_image_sync_after_the_move_fails(self):
        # Past the commit point the new image has its name; a sync that
        # fails there is reported, and nothing can be undone.
        run = Run(self.folder, prefix=strace("fsync:error=EINVAL:when=1"))
        self.assert_run(run, 1, BANNER + report(7, "$"), WRITE_FAILS)
        self.assertEqual(self.get("BIOSRom.bin"), self.image)
        self.assert_folder_holds("BIOSRom.bin")

    def test_failed_cleanup_is_the_only_thing_left(self):
        # The rename fails, and so does the removal of the linked-in
        # temporary: the run still fails with its one message, and what it
        # leaves is the complete new image under the temporary name.
        run = Run(self.folder, prefix=strace("%s:error=EIO" % RENAMES, "unlink,unlinkat:error=EIO"))
        self.assert_run(run, 1, BANNER + report(7, "$"), PLACE_FAILS)
        self.assertEqual(self.get("BIOSRom.bin"), OLD_IMAGE)
        left = [name for name in os.listdir(self.folder) if name not in ("tempdir", "BIOSRom.bin")]
        self.assertEqual(len(left), 1, left)
        self.assertRegex(left[0], r"^BIOSRom\.bin\.\d+-0\.tmp$")
        self.assertEqual(self.get(left[0]), self.image)

    def test_no_descriptor_left_for_the_folder(self):
        # Four descriptors leave one for the image, and none for the folder
        # or for holding the previous image: both are opened before the
        # commit point, so the run fails before anything is moved.
        for limit, what in ((4, "the folder"), (5, "the previous image")):
            with self.subTest(what):
                run = Run(self.folder, setup_child=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
                self.assert_run(run, 1, BANNER + report(7, "$"), PLACE_FAILS)
                self.assert_unchanged(OLD_IMAGE)


if __name__ == "__main__":
    main()
