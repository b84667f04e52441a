#!/usr/bin/env python3
"""End-to-end cases for the image read back from the device before the
commit point: a store that acknowledges every write but keeps one byte
changed, which the kernel's page cache does not show, must fail every run,
with the folder as it was; the same store, faithful, gives the image; and a
signal during the read-back, sent by strace at its calls, leaves the folder
as it was.

    test_read_back.py [unittest options] -- TOOL-COMMAND...
"""

import os
import shutil
import signal
import unittest

from harness import (
    BANNER,
    OLD_IMAGE,
    SANITIZED_BUILD,
    START,
    WRITE_FAILS,
    Case,
    Run,
    console,
    main,
    noise,
    package,
    report,
    success,
)
from mounts import FUSEPY_PYTHON, fusepy_found, mount_fuse
from processes import MIB, NATIVE_LINUX_ONLY, with_default_actions
from rewriters import scratch_folder

STORE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "changing_store.py")
# Three read-back pieces and a part of one.
IMAGE_BYTES = 3 * MIB + 5
RUNS = 3
# The read-back's calls: the advice that drops the cached pages, then the
# reads of its pieces; the loader reads with pread64 too.
ADVICE = "fadvise64"
READS = "pread64"


@NATIVE_LINUX_ONLY
@unittest.skipUnless(os.path.exists("/dev/fuse") and fusepy_found(), "needs FUSE and fusepy (Debian python3-fusepy)")
class ThroughAStore(Case):
    """The run's folder is the store's mount; the package stays outside it,
    reached through a link in the store, so that only the image goes
    through the store."""

    def setUp(self):
        super().setUp()
        self.image = noise(IMAGE_BYTES, 33)
        self.put_package(package(self.image))
        self.backing = scratch_folder(self, "brindlecast-store-")
        self.mount_point = scratch_folder(self, "brindlecast-store-mount-")
        os.symlink(self.path("tempdir"), os.path.join(self.backing, "tempdir"))

    def mount_store(self, *options):
        mount_fuse(self, [FUSEPY_PYTHON, STORE, self.backing] + list(options), self.mount_point)

    def put_previous(self, previous):
        """A previous image, written through the mount, so that the kernel's
        view of it is current; it is too short for the store to change."""
        if previous is not None:
            with open(os.path.join(self.mount_point, "BIOSRom.bin"), "wb") as file:
                file.write(previous)

    def assert_store_unchanged(self, previous):
        """The mount's folder as a failed run must leave it."""
        expected = ["tempdir"] if previous is None else ["BIOSRom.bin", "tempdir"]
        self.assertEqual(sorted(os.listdir(self.mount_point)), expected)
        if previous is not None:
            with open(os.path.join(self.mount_point, "BIOSRom.bin"), "rb") as file:
                self.assertEqual(file.read(), previous)

    def test_changed_byte_fails_every_run(self):
        self.mount_store()
        for previous in (None, OLD_IMAGE):
            self.put_previous(previous)
            for attempt in range(RUNS):
                with self.subTest(previous=previous is not None, attempt=attempt):
                    run = Run(self.mount_point)
                    self.assertEqual(run.stdout, console(BANNER + report(START, "$")))
                    self.assertEqual(run.stderr, console(WRITE_FAILS))
                    self.assertEqual(run.status, 1)
                    self.assert_store_unchanged(previous)

    def test_faithful_store_gives_the_image(self):
        self.mount_store("--faithful")
        self.put_previous(OLD_IMAGE)
        run = Run(self.mount_point)
        self.assertEqual((run.status, run.stdout, run.stderr), (0, console(success()), b""))
        self.assertEqual(sorted(os.listdir(self.mount_point)), ["BIOSRom.bin", "tempdir"])
        with open(os.path.join(self.mount_point, "BIOSRom.bin"), "rb") as file:
            self.assertEqual(file.read(), self.image)

    def second_piece_read(self):
        """Which of the run's pread64 calls, counted from 1 as strace's
        "when" counts them, reads the image's second piece back."""
        trace = os.path.join(scratch_folder(self, "brindlecast-trace-"), "trace")
        run = Run(self.mount_point, prefix=["strace", "-qq", "-y", "-o", trace, "-e", "trace=" + READS])
        self.assertEqual(run.status, 0, run.stderr)
        with open(trace) as file:
            calls = [line for line in file if line.startswith(READS + "(")]
        image_reads = [number for number, line in enumerate(calls, 1) if ".tmp>" in line.split(",")[0]]
        self.assertGreater(len(image_reads), 2, calls)
        return image_reads[1]

    @unittest.skipIf(shutil.which("strace") is None, "needs strace (Debian strace)")
    @unittest.skipIf(SANITIZED_BUILD, "LeakSanitizer cannot run under ptrace")
    def test_signal_during_the_read_back_leaves_the_folder_as_it_was(self):
        # The faithful store takes no unnamed file: the temporary has a name,
        # which the signal's handler must remove.
        self.mount_store("--faithful")
        self.put_previous(OLD_IMAGE)
        calls = {ADVICE: ADVICE, READS: "%s:when=%d" % (READS, self.second_piece_read())}
        self.put_previous(OLD_IMAGE)
        for name, call in calls.items():
            for signal_number in (signal.SIGTERM, signal.SIGINT):
                with self.subTest(call=name, signal=signal_number.name):
                    injection = "%s:signal=%s" % (call, signal_number.name)
                    prefix = ["strace", "-qq", "-o", os.devnull, "-e", "trace=" + name, "-e", "inject=" + injection]
                    run = Run(self.mount_point, setup_child=with_default_actions(), prefix=prefix)
                    self.assertEqual(run.status, -signal_number)
                    self.assertEqual(run.stdout, console(BANNER + report(START, "$")))
                    self.assert_store_unchanged(OLD_IMAGE)


if __name__ == "__main__":
    main()
