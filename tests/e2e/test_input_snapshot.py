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

import contextlib
import ctypes
import errno
import mmap
import os
import shutil
import subprocess
import time
import unittest

from harness import (
    BANNER,
    HOLD_WAIT,
    OLD_IMAGE,
    READ_FAILS,
    SANITIZED_BUILD,
    WINDOWS_BUILD,
    Case,
    Run,
    console,
    failure,
    main,
    noise,
    package,
    success,
)
from mounts import mount_loop
from processes import MIB, NATIVE_LINUX_ONLY
from rewriter import FUTURE
from rewriters import (
    PatcherRound,
    RewriterCase,
    is_root,
    mount_ext2_in_seconds,
    mount_ramfs,
    needs,
    needs_root,
    patched_versions,
    scratch_folder,
)
from stopped_run import StoppedRun

# The owner's lease keeps the patcher waiting while a run reads; another
# user's run must wait until the stamp has settled, which it never does while
# the patcher goes on, and reads the package while the patcher is held.
PATCHER_ROUNDS = [
    PatcherRound("the package's owner", other_user=False, attempts=12, stopped_every=2),
    PatcherRound("a user who does not own the package, the patcher never held", other_user=True, attempts=12,
                 stopped_every=0),
    PatcherRound("a user who does not own the package, the patcher held at times", other_user=True, attempts=6,
                 stopped_every=2),
]

class Rewritten(RewriterCase):
    @unittest.skipIf(WINDOWS_BUILD, "Wine sees no share mode of a Linux program: test_windows_console.py holds it")
    def test_package_held_open_for_writing(self):
        # The owner's lease is refused while the writer holds the package:
        # each run waits for it, then leaves the folder as it was. Another
        # user's run goes by the stamps, which cannot see a write already
        # under way, and is left to the patcher's case.
        versions = [noise(8 * MIB, 22), noise(8 * MIB, 23)]
        stop = self.start_rewriter("held", versions)
        for attempt in range(3):
            with self.subTest(owner_attempt=attempt):
                started = time.monotonic()
                self.assertEqual(self.check_runs(1, versions), [1])
                self.assertGreater(time.monotonic() - started, HOLD_WAIT - 0.1)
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
        self.assert_run(Run(self.folder), 0, success(), [])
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
        versions = patched_versions(8 * MIB, 29)
        for name, mount in (("ramfs", mount_ramfs), ("ext2 in whole seconds", mount_ext2_in_seconds)):
            mount_point = mount(self)
            for patcher_round in PATCHER_ROUNDS:
                with self.subTest(name, user=patcher_round.user):
                    self.new_folder(within=mount_point)
                    os.chmod(self.folder, 0o755)
                    stop = self.start_rewriter("patch", versions)
                    self.check_runs(patcher_round.attempts, versions, setup_child=self.as_user(patcher_round.other_user),
                                    stopped_every=patcher_round.stopped_every)
                    stop()
            self._folder.cleanup()
            self.new_folder()

    @NATIVE_LINUX_ONLY
    @needs("strace")
    @unittest.skipIf(SANITIZED_BUILD, "LeakSanitizer cannot run under ptrace")
    def test_patch_on_either_side_of_a_read_within_one_second(self):
        # Another user's run, whom no lease serves: within the second of
        # the patcher's first piece, only a settled stamp can tell that the
        # last is still to come.
        needs_root(self)
        self.new_folder(within=mount_ext2_in_seconds(self))
        os.chmod(self.folder, 0o755)
        self.as_user(True)
        self.check_patched_around_a_stopped_read(self.path("tempdir", "winflash.fd"), patched_versions(8 * MIB, 31),
                                                 other_user=True)
        self._folder.cleanup()
        self.new_folder()

    def test_input_stamped_now_or_in_the_future_is_read(self):
        # A stamp of the current clock tick makes a run without a lease wait
        # for the next one; a skewed clock or an unpacker's dates must not
        # stop it. Root's run takes the lease, another user's waits.
        image = noise(MIB, 25)
        users = [False, True] if is_root() and not WINDOWS_BUILD else [False]
        for other_user in users:
            for name, stamp in [("now", None), ("in 2040", FUTURE)]:
                with self.subTest(name, other_user=other_user):
                    self.new_folder()
                    self.put_package(package(image))
                    if stamp is not None:
                        os.utime(self.path("tempdir", "winflash.fd"), (stamp, stamp))
                    run = Run(self.folder, setup_child=self.as_user(other_user))
                    self.assert_run(run, 0, success(), [])
                    self.assertEqual(self.get("BIOSRom.bin"), image)


# Set by CTest for a native Linux build: a program that runs a command with
# every lease refused.
WITHOUT_LEASES = os.environ.get("BRINDLECAST_WITHOUT_LEASES")


@contextlib.contextmanager
def held_open_for_writing(path):
    with open(path, "r+b"):
        yield


@contextlib.contextmanager
def mapped_for_writing(path):
    # The C library's mmap, as Python's keeps a descriptor of its own: the
    # descriptor goes once the mapping is made, and only the mapping is left.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    length = os.path.getsize(path)
    with open(path, "r+b") as file:
        address = libc.mmap(None, length, mmap.PROT_READ | mmap.PROT_WRITE, mmap.MAP_SHARED, file.fileno(), 0)
    if address in (None, ctypes.c_void_p(-1).value):
        raise OSError(ctypes.get_errno(), "mmap failed")
    try:
        yield
    finally:
        libc.munmap(address, length)


@NATIVE_LINUX_ONLY
class NoLease(RewriterCase):
    """Where the kernel grants the owner no lease on a local file system
    (ramfs on Linux 7.3, HFS+ on 7.2), the stamps cannot see a write call
    already under way: the kernel stamps it as it begins. Every writer of a
    local file system is on this machine, so the run looks for them in /proc,
    and waits for them as for a writer that a refused lease shows."""

    def places(self):
        """(name, the run's prefix) for each place where the owner gets no
        lease, the run's folder there."""
        if not is_root() and not WITHOUT_LEASES:
            self.skipTest("needs root, to mount ramfs, or the without_leases program, which CTest names")
        if is_root():
            self.new_folder(within=mount_ramfs(self))
            yield "ramfs", []
            self.new_folder()
        if WITHOUT_LEASES:
            yield "every lease refused", [WITHOUT_LEASES]

    def test_writer_on_this_machine_is_waited_for(self):
        image = noise(MIB, 33)
        for name, prefix in self.places():
            for writer_name, writer in (("held open for writing", held_open_for_writing),
                                        ("mapped shared and writable", mapped_for_writing)):
                with self.subTest(name, writer=writer_name):
                    self.put_package(package(image))
                    self.put("BIOSRom.bin", OLD_IMAGE)
                    with writer(self.path("tempdir", "winflash.fd")):
                        started = time.monotonic()
                        run = Run(self.folder, prefix=prefix)
                        self.assertGreater(time.monotonic() - started, HOLD_WAIT - 0.1)
                        self.assert_run(run, 1, BANNER, failure(READ_FAILS))
                        self.assert_unchanged(OLD_IMAGE)
                    self.assert_run(Run(self.folder, prefix=prefix), 0, success(), [])
                    self.assertEqual(self.get("BIOSRom.bin"), image)


@NATIVE_LINUX_ONLY
@needs("strace", "mkfs.ext2")
@unittest.skipIf(SANITIZED_BUILD, "LeakSanitizer cannot run under ptrace")
class RemountedMedium(Case):
    """A disk mounted read-only, which nobody can write, until root remounts
    it read-write during the run: the lease, which the kernel grants there at
    once, keeps the writer out as on any local disk."""

    def test_writer_after_a_remount_is_kept_out(self):
        needs_root(self)
        try:
            self.check_writer_after_a_remount()
        finally:
            # The disk goes before the folder it is mounted in.
            self.doCleanups()

    def check_writer_after_a_remount(self):
        image = noise(MIB, 34)
        scratch = scratch_folder(self, "brindlecast-remount-")
        source = os.path.join(scratch, "source")
        os.mkdir(source)
        with open(os.path.join(source, "winflash.fd"), "wb") as file:
            file.write(package(image))
        disk = os.path.join(scratch, "disk.img")
        with open(disk, "wb") as file:
            file.truncate(16 * MIB)
        subprocess.run(["mkfs.ext2", "-q", "-F", "-d", source, disk], check=True, stderr=subprocess.DEVNULL)
        # The loop device stays writable, so that root can remount the disk.
        mount_loop(self, disk, self.path("tempdir"))
        subprocess.run(["mount", "-o", "remount,ro", self.path("tempdir")], check=True)
        target = self.path("tempdir", "winflash.fd")
        run = StoppedRun(self.folder, scratch, ["read"], other_user=False)
        self.addCleanup(run.end)
        self.assertTrue(run.reached_next_stop(), "the run did not read the package")
        subprocess.run(["mount", "-o", "remount,rw", self.path("tempdir")], check=True)
        # An open that would wait for the lease's holder fails at once here,
        # and asks the holder to let go, as a patcher's open would.
        try:
            os.close(os.open(target, os.O_WRONLY | os.O_NONBLOCK))
            writer_got_in = True
        except OSError as error:
            self.assertEqual(error.errno, errno.EWOULDBLOCK)
            writer_got_in = False
        run.go_on()
        status, stdout, _ = run.finish()
        self.assertFalse(writer_got_in, "a writer opened the package while the run read it")
        self.assertEqual((status, stdout), (0, console(success())))
        self.assertEqual(self.get("BIOSRom.bin"), image)


if __name__ == "__main__":
    main()
