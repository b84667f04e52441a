#!/usr/bin/env python3
"""End-to-end cases for the package as a run reads it: one version of it,
whatever another program does to it meanwhile. A run never succeeds with an
image of neither version.

On Linux the owner of the package, and root, read it under a lease, which
keeps writers waiting; a package held open for writing is refused once the
wait is over. Any other user reads it by its stamp, which the change time
settles. Writers run as root; the other user is nobody.

    test_input_snapshot.py [unittest options] -- TOOL-COMMAND...
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import (
    BANNER,
    OLD_IMAGE,
    READ_FAILS,
    START_TAG,
    SUCCESS,
    WINDOWS_BUILD,
    Case,
    Run,
    console,
    failure,
    main,
    needs_posix_host,
    noise,
    package,
    report,
)
from processes import MIB, NATIVE_LINUX_ONLY, NOBODY, as_other_user

# A run waits this long for a writer to close the package, in seconds.
HOLD_WAIT = 2.5
# 2040-01-01, as an unpacker may date the files it writes.
FUTURE = 2208988800
# The length of each of the two pieces that the patcher writes.
PATCH = 64 * 1024

# Rewrites the package in place with one version and then the other, until
# the stop file appears; the ready file appears once it has rewritten the
# package for the first time:
#   held      opened once, rewritten piece by piece, and dated far in the
#             future after each piece;
#   one-call  opened, rewritten whole in one write call, closed;
#   patch     opened, its first and last 64 KiB rewritten, closed, and dated
#             far in the future again, as a patcher that keeps the
#             unpacker's dates; then a pause of 2 ms.
REWRITER = r"""
import os, sys, time
FUTURE = %d
path, stop, ready, mode, other = sys.argv[1:]
with open(path, "rb") as file:
    versions = [file.read()]
with open(other, "rb") as file:
    versions.append(file.read())
piece = 1 << 20
turn = 0


def rewrite_in_pieces(file, version):
    for offset in range(0, len(version), piece):
        file.seek(offset)
        file.write(version[offset:offset + piece])
        file.flush()
        os.utime(path, (FUTURE, FUTURE))
    announce()


def announce():
    if not os.path.exists(ready):
        open(ready, "wb").close()


if mode == "held":
    with open(path, "r+b") as file:
        while not os.path.exists(stop):
            turn ^= 1
            rewrite_in_pieces(file, versions[turn])
while mode == "one-call" and not os.path.exists(stop):
    turn ^= 1
    descriptor = os.open(path, os.O_WRONLY)
    os.write(descriptor, versions[turn])
    os.close(descriptor)
    announce()
while mode == "patch" and not os.path.exists(stop):
    turn ^= 1
    with open(path, "r+b") as file:
        for offset in (0, len(versions[turn]) - %d):
            file.seek(offset)
            file.write(versions[turn][offset:offset + %d])
            file.flush()
    os.utime(path, (%d, %d))
    announce()
    time.sleep(0.002)
""" % (FUTURE, PATCH, PATCH, FUTURE, FUTURE)

# A core kept busy, on which a writer pinned beside it gets little time and
# is preempted in the middle of its writes.
BUSY_LOOP = "while True: pass"


def is_root():
    return os.geteuid() == 0


def mount_ramfs(case):
    """A new ramfs, unmounted when `case` ends; answers where."""
    mount_point = tempfile.mkdtemp(prefix="brindlecast-ramfs-")
    case.addCleanup(os.rmdir, mount_point)
    subprocess.run(["mount", "-t", "ramfs", "ramfs", mount_point], check=True)
    case.addCleanup(subprocess.run, ["umount", mount_point], check=True)
    return mount_point


def mount_ext2_in_seconds(case):
    """A new ext2 file system whose 128-byte inodes keep whole seconds,
    through a loop device, unmounted when `case` ends; answers where."""
    scratch = tempfile.mkdtemp(prefix="brindlecast-ext2-")
    case.addCleanup(shutil.rmtree, scratch)
    disk = os.path.join(scratch, "disk.img")
    with open(disk, "wb") as file:
        file.truncate(64 * MIB)
    subprocess.run(["mkfs.ext2", "-q", "-F", "-I", "128", disk], check=True, stderr=subprocess.DEVNULL)
    mount_point = os.path.join(scratch, "mnt")
    os.mkdir(mount_point)
    subprocess.run(["mount", "-o", "loop", disk, mount_point], check=True)
    case.addCleanup(subprocess.run, ["umount", mount_point], check=True)
    return mount_point


class Rewritten(Case):
    """A package that another program rewrites while runs read it."""

    def start_rewriter(self, mode, versions, pinned=False):
        """Puts the first version in place and starts rewriting it; answers
        the call that stops the rewriter and waits for it."""
        self.put_package(package(versions[0]))
        scratch = tempfile.mkdtemp(prefix="brindlecast-rewriter-")
        self.addCleanup(shutil.rmtree, scratch)
        other = os.path.join(scratch, "second.fd")
        with open(other, "wb") as file:
            file.write(package(versions[1]))
        stop_file = os.path.join(scratch, "stop")
        ready_file = os.path.join(scratch, "ready")
        command = [sys.executable, "-c", REWRITER, self.path("tempdir", "winflash.fd"), stop_file, ready_file, mode,
                   other]
        if pinned:
            busy = subprocess.Popen(["taskset", "-c", "0", sys.executable, "-c", BUSY_LOOP])
            self.addCleanup(busy.wait)
            self.addCleanup(busy.kill)
            command = ["taskset", "-c", "0", "nice", "-n", "19"] + command
        rewriter = subprocess.Popen(command)

        def stop():
            open(stop_file, "wb").close()
            rewriter.wait()

        self.addCleanup(stop)
        deadline = time.monotonic() + 120
        while not os.path.exists(ready_file) and rewriter.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(os.path.exists(ready_file), "the rewriter did not start")
        return stop

    def as_user(self, other_user):
        """The setup of a run as the package's owner, or as another user who
        may write the folder but not the package."""
        if not other_user:
            return None
        for path in (self.folder, self.path("tempdir"), self.path("BIOSRom.bin")):
            if os.path.exists(path):
                os.chown(path, NOBODY, NOBODY)
        return as_other_user

    def check_runs(self, attempts, versions, setup_child=None):
        """Each run gives one version's image, or the read failure; answers
        the statuses."""
        outcomes = []
        for attempt in range(attempts):
            with self.subTest(attempt=attempt):
                self.put("BIOSRom.bin", OLD_IMAGE)
                run = Run(self.folder, setup_child=setup_child)
                if run.status == 0:
                    self.assertEqual(run.stdout, console(BANNER + report(7, "$") + [SUCCESS]))
                    self.assertIn(self.get("BIOSRom.bin"), versions, "an image of neither version")
                else:
                    self.assertEqual((run.status, run.stderr), (1, console(failure(READ_FAILS))))
                    self.assert_unchanged(OLD_IMAGE)
                outcomes.append(run.status)
        return outcomes

    @needs_posix_host("a second process that rewrites the input")
    def test_package_held_open_for_writing(self):
        versions = [noise(8 * MIB, 22), noise(8 * MIB, 23)]
        stop = self.start_rewriter("held", versions)
        if WINDOWS_BUILD or not is_root():
            # Without a lease, only the stamp tells the versions apart.
            outcomes = self.check_runs(20, versions)
            self.assertIn(1, outcomes, "the rewriter never caught a read")
            stop()
            return
        # The owner's lease is refused while the writer holds the package:
        # each run waits for it, then leaves the folder as it was.
        for attempt in range(3):
            with self.subTest(owner_attempt=attempt):
                started = time.monotonic()
                self.assertEqual(self.check_runs(1, versions), [1])
                self.assertGreater(time.monotonic() - started, HOLD_WAIT - 0.1)
        outcomes = self.check_runs(20, versions, setup_child=self.as_user(True))
        self.assertIn(1, outcomes, "the rewriter never caught a read")
        stop()

    @unittest.skipIf(WINDOWS_BUILD, "Wine sees no share mode of a Linux program: test_windows_console.py holds it")
    def test_package_held_open_by_an_idle_writer(self):
        # Nothing changes the file, so its stamp cannot tell: only the guard
        # sees the writer, and the run waits for it, then refuses.
        image = noise(MIB, 32)
        self.put_package(package(image))
        self.put("BIOSRom.bin", OLD_IMAGE)
        with open(self.path("tempdir", "winflash.fd"), "r+b"):
            started = time.monotonic()
            run = Run(self.folder)
            self.assertGreater(time.monotonic() - started, HOLD_WAIT - 0.1)
            self.assert_run(run, 1, BANNER, failure(READ_FAILS))
            self.assert_unchanged(OLD_IMAGE)
        self.assert_run(Run(self.folder), 0, BANNER + report(7, "$") + [SUCCESS], [])
        self.assertEqual(self.get("BIOSRom.bin"), image)

    @NATIVE_LINUX_ONLY
    @unittest.skipIf(shutil.which("taskset") is None, "needs taskset (Debian util-linux)")
    def test_writer_in_one_call_on_a_busy_core(self):
        # The kernel stamps the file once, as the call starts: no stamp sees
        # the rest of the write, only the lease keeps it out.
        versions = [noise(64 * MIB, 27), noise(64 * MIB, 28)]
        stop = self.start_rewriter("one-call", versions, pinned=True)
        self.check_runs(12, versions)
        stop()

    @NATIVE_LINUX_ONLY
    def test_future_dated_patcher_on_coarse_file_systems(self):
        # ramfs stamps with the coarse clock alone, ext2 with small inodes
        # in whole seconds, and the patcher puts a date far in the future
        # back each time: the change time, which no one can set, must decide.
        if not is_root():
            self.skipTest("needs root, to mount file systems and to run as another user")
        # The packages differ in their first and last 64 KiB, which the
        # patcher writes: a run that reads while it writes takes one end of
        # each.
        first = noise(8 * MIB, 29)
        head = len(package(b"").split(START_TAG)[0] + START_TAG) + 8
        tail = len(package(b"")) - head
        versions = [first, noise(PATCH - head, 30) + first[PATCH - head : -(PATCH - tail)] + noise(PATCH - tail, 31)]
        for name, mount in (("ramfs", mount_ramfs), ("ext2 in whole seconds", mount_ext2_in_seconds)):
            mount_point = mount(self)
            for other_user in (False, True):
                user = "a user who does not own the package" if other_user else "the package's owner"
                with self.subTest(name, user=user):
                    self.new_folder(within=mount_point)
                    os.chmod(self.folder, 0o755)
                    stop = self.start_rewriter("patch", versions)
                    self.check_runs(12, versions, setup_child=self.as_user(other_user))
                    stop()
            self._folder.cleanup()
            self.new_folder()

    def test_input_stamped_now_or_in_the_future_is_read(self):
        # A stamp of the current clock tick makes a run without a lease wait
        # for the next one; a skewed clock or an unpacker's dates must not
        # stop it.
        image = noise(MIB, 25)
        for name, stamp in [("now", None), ("in 2040", FUTURE)]:
            with self.subTest(name):
                self.new_folder()
                self.put_package(package(image))
                if stamp is not None:
                    os.utime(self.path("tempdir", "winflash.fd"), (stamp, stamp))
                run = Run(self.folder)
                self.assert_run(run, 0, BANNER + report(7, "$") + [SUCCESS], [])
                self.assertEqual(self.get("BIOSRom.bin"), image)


if __name__ == "__main__":
    main()
