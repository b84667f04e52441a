#!/usr/bin/env python3
"""End-to-end cases for a package that sits where a lease keeps only some
writers out: behind a FUSE mount, in an overlay, or held by another
program's write lease. A run never succeeds with an image of neither
version, and succeeds where the package is left alone.

The package's folder, tempdir, is the mount; the run's folder, where the
image goes, is on the local disk. Writers run as root and write the folder
behind the mount; the other user is nobody.

    test_package_places.py [unittest options] -- TOOL-COMMAND...
"""

import contextlib
import fcntl
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import (
    BANNER,
    HOLD_WAIT,
    OLD_IMAGE,
    READ_FAILS,
    SANITIZED_BUILD,
    Case,
    Run,
    console,
    failure,
    main,
    noise,
    package,
    success,
)
from mounts import attach_loop, mount_fuse, mount_loop, mount_plain
from polling import wait_until
from processes import MIB, NATIVE_LINUX_ONLY, NEEDS_FUSEFAT, NOBODY
from rewriter import PATCH
from rewriters import (
    PatcherRound,
    RewriterCase,
    mount_ext2_in_seconds,
    mount_ramfs,
    needs,
    needs_root,
    patched_versions,
    scratch_folder,
)
from stopped_run import StoppedRun

# Root's lease, where FUSE grants one, keeps out no writer behind the mount:
# the stamps decide for root as for another user, and a right tool reads the
# package while the patcher is held.
PATCHER_ROUNDS = [
    PatcherRound("root, the patcher never held", other_user=False, attempts=8, stopped_every=0),
    PatcherRound("root, the patcher held at times", other_user=False, attempts=4, stopped_every=2),
    PatcherRound("another user, the patcher held at times", other_user=True, attempts=4, stopped_every=2),
]
BACKINGS = {"ext2 in whole seconds": mount_ext2_in_seconds, "ramfs": mount_ramfs}
# How long a FUSE mount caches a file's times, as libfuse sets it, and then
# some.
FUSE_CACHED_TIMES_SECONDS = 1.5


@NATIVE_LINUX_ONLY
class BehindTheMount(RewriterCase):
    """A patcher that writes the package in the folder behind the mount that
    runs read it through, over ext2 in whole seconds."""

    def check_patched(self, mount_over, backings=BACKINGS):
        """`mount_over(backing)` mounts tempdir over the folder `backing`,
        which the patcher writes, on each of the file systems `backings`
        names."""
        needs_root(self)
        versions = patched_versions(8 * MIB, 41)
        for backing_name in backings:
            for patcher_round in PATCHER_ROUNDS:
                with self.subTest(backing_name, user=patcher_round.user):
                    self.new_folder()
                    backing = tempfile.mkdtemp(prefix="behind-", dir=BACKINGS[backing_name](self))
                    os.chmod(backing, 0o755)
                    target = os.path.join(backing, "winflash.fd")
                    stop = self.start_rewriter("patch", versions, target=target)
                    setup_child = self.as_user(patcher_round.other_user)
                    mount_over(backing)
                    self.check_runs(patcher_round.attempts, versions, setup_child=setup_child,
                                    stopped_every=patcher_round.stopped_every)
                    stop()
                    # The mounts of this round go, the disk last.
                    self.doCleanups()

    @needs("bindfs")
    def test_patcher_behind_a_fuse_mount(self):
        # The lease keeps out only writers that come through the mount, and
        # FUSE caches the file's times for a second: longer than a run waits
        # for times in nanoseconds.
        self.check_patched(lambda backing: mount_fuse(self, ["bindfs", "-o", "allow_other", backing],
                                                      self.path("tempdir")))

    @needs("bindfs")
    def test_patcher_behind_a_read_only_fuse_mount(self):
        # A read on a read-only mount never refreshes the cached times.
        self.check_patched(lambda backing: mount_fuse(self, ["bindfs", "-r", "-o", "allow_other", backing],
                                                      self.path("tempdir")))

    @needs("bindfs", "strace")
    @unittest.skipIf(SANITIZED_BUILD, "LeakSanitizer cannot run under ptrace")
    def test_patch_behind_a_read_only_fuse_mount_on_either_side_of_a_read(self):
        # Root's lease does not reach behind the mount, and the times that
        # FUSE caches for a second hide the last piece: only settled times,
        # fetched afresh, tell.
        needs_root(self)
        backing = tempfile.mkdtemp(prefix="behind-", dir=mount_ext2_in_seconds(self))
        os.chmod(backing, 0o755)
        target = os.path.join(backing, "winflash.fd")
        with open(target, "wb"):
            pass
        self.as_user(True)
        mount_fuse(self, ["bindfs", "-r", "-o", "allow_other", backing], self.path("tempdir"))
        versions = patched_versions(8 * MIB, 47)
        for other_user in (False, True):
            with self.subTest(other_user=other_user):
                self.check_patched_around_a_stopped_read(target, versions, other_user,
                                                         cache_seconds=FUSE_CACHED_TIMES_SECONDS)

    def test_patcher_in_an_overlays_upper_folder(self):
        # A container's file system: the overlay's lease does not reach the
        # file in the upper folder, which the patcher writes.
        def overlay(upper):
            work = tempfile.mkdtemp(prefix="work-", dir=os.path.dirname(upper))
            lower = tempfile.mkdtemp(prefix="lower-", dir=os.path.dirname(upper))
            mount_plain(self, ["mount", "-t", "overlay", "overlay", "-o",
                               "lowerdir=%s,upperdir=%s,workdir=%s" % (lower, upper, work)], self.path("tempdir"))

        self.check_patched(overlay, backings=["ext2 in whole seconds"])


def lease_broken_for(pid):
    """Whether the kernel has asked process `pid` to give back its lease, as
    it does while a writer waits to open the file."""
    with open("/proc/locks") as locks:
        return any(line.split()[1:3] == ["LEASE", "BREAKING"] and line.split()[4] == str(pid) for line in locks)


class FirstPieceWriter(threading.Thread):
    """Opens the package for writing, as the patcher does, and writes its
    first piece; writes the last and closes the package once let go on."""

    def __init__(self, path, content):
        super().__init__()
        self.path, self.content = path, content
        self.first_written = threading.Event()
        self.let_go_on = threading.Event()

    def run(self):
        with open(self.path, "r+b") as file:
            file.write(self.content[:PATCH])
            file.flush()
            self.first_written.set()
            self.let_go_on.wait()
            file.seek(len(self.content) - PATCH)
            file.write(self.content[-PATCH:])

    def finish(self):
        self.let_go_on.set()
        if self.ident is not None:
            self.join()


def blank_disk(scratch, make):
    """A sparse disk image in `scratch`, formatted by the command `make`,
    which takes the image's path last."""
    disk = os.path.join(scratch, "disk.img")
    with open(disk, "wb") as file:
        file.truncate(128 * MIB)
    subprocess.run(make + [disk], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return disk


def mount_fusefat(case, scratch, mount_point):
    mount_fuse(case, ["fusefat", "-o", "rw+", blank_disk(scratch, ["mkfs.vfat"])], mount_point)


def mount_exfat_fuse(case, scratch, mount_point):
    # exfat-fuse reads block devices only.
    device = attach_loop(case, blank_disk(scratch, ["mkfs.exfat"]))
    mount_fuse(case, ["mount.exfat-fuse", device], mount_point, foreground=("-d",))


def mount_ntfs_3g(case, scratch, mount_point):
    mount_fuse(case, ["ntfs-3g", blank_disk(scratch, ["mkntfs", "-F", "-Q", "-q"])], mount_point,
               foreground=("-o", "no_detach"))


# Debian's SFTP server, which serves standard input and output: sshfs runs
# it as its ssh command, so no sshd is needed.
SFTP_SERVER = "/usr/lib/openssh/sftp-server"


def mount_sshfs(case, scratch, mount_point):
    served = os.path.join(scratch, "served")
    os.mkdir(served)
    # sshfs gives its ssh command the host and ssh's options, which the
    # server does not take.
    server = os.path.join(scratch, "sftp-server")
    with open(server, "w") as file:
        file.write("#!/bin/sh\nexec %s\n" % SFTP_SERVER)
    os.chmod(server, 0o755)
    mount_fuse(case, ["sshfs", "-o", "ssh_command=" + server, "localhost:" + served], mount_point)


# FUSE file systems that a package may sit on: the name, the programs the
# mount needs, and what mounts it at a folder.
FUSE_MOUNTS = [
    ("fusefat", ("fusefat", "mkfs.vfat"), mount_fusefat),
    ("exfat-fuse", ("mount.exfat-fuse", "mkfs.exfat", "losetup"), mount_exfat_fuse),
    ("ntfs-3g", ("ntfs-3g", "mkntfs"), mount_ntfs_3g),
    ("sshfs", ("sshfs", SFTP_SERVER), mount_sshfs),
]


@NATIVE_LINUX_ONLY
@unittest.skipIf(shutil.which("fusefat") is None, NEEDS_FUSEFAT)
@needs("mkfs.vfat")
class ThroughAFuseStick(RewriterCase):
    """A FAT stick mounted through FUSE, whose times never show a write that
    comes through the mount: the lease alone keeps writers out."""

    def test_writer_in_one_call_through_the_mount(self):
        # The writer's one call is stamped as it starts, and no stamp sees
        # the rest of it; the lease keeps it out, since it comes through
        # the mount.
        needs_root(self)
        mount_fusefat(self, scratch_folder(self, "brindlecast-fusefat-"), self.path("tempdir"))
        versions = [noise(24 * MIB, 43), noise(24 * MIB, 44)]
        # The writer's quiet times let a run take the lease, and its next
        # write then comes while the run reads.
        stop = self.start_rewriter("one-call", versions, quiet=0.2)
        self.check_runs(12, versions, stopped_every=4)
        stop()


@NATIVE_LINUX_ONLY
@needs("strace")
@unittest.skipIf(SANITIZED_BUILD, "LeakSanitizer cannot run under ptrace")
class ThroughAFuseMount(RewriterCase):
    """A writer that comes through a FUSE mount on this machine, as a
    program writes a stick or a share mounted so: the lease that the kernel
    grants there keeps it out."""

    def test_writer_that_opens_once_the_run_has_its_lease(self):
        # The writer opens the package once the run has taken its lease and
        # its first stamp: it waits in its open until the run is done, and
        # writes nothing that the run reads.
        needs_root(self)
        versions = patched_versions(8 * MIB, 49)
        for name, programs, mount in FUSE_MOUNTS:
            with self.subTest(name):
                missing = [program for program in programs if shutil.which(program) is None]
                if missing:
                    self.skipTest("needs %s" % ", ".join(missing))
                try:
                    self.new_folder()
                    mount(self, scratch_folder(self, "brindlecast-fuse-"), self.path("tempdir"))
                    for attempt in range(3):
                        with self.subTest(name, attempt=attempt):
                            self.check_writer_waits_for_the_run(versions)
                finally:
                    # The mount goes before the folder it is mounted in.
                    self.doCleanups()

    def check_writer_waits_for_the_run(self, versions):
        # fusefat cannot truncate a file: each attempt's is new.
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.path("tempdir", "winflash.fd"))
        self.put_package(package(versions[0]))
        self.put("BIOSRom.bin", OLD_IMAGE)
        # A writer waiting in its open goes once the run has ended.
        writer = FirstPieceWriter(self.path("tempdir", "winflash.fd"), package(versions[1]))
        self.addCleanup(writer.finish)
        run = StoppedRun(self.folder, scratch_folder(self, "brindlecast-stops-"), ["statx"], other_user=False)
        self.addCleanup(run.end)
        self.assertTrue(run.reached_next_stop(), "the run did not take its first stamp")
        writer.start()
        self.assertTrue(wait_until(lambda: writer.first_written.is_set() or lease_broken_for(run.tool), 120),
                        "the writer neither wrote nor waited for the lease")
        run.go_on()
        status, stdout, stderr = run.finish()
        writer.finish()
        if status == 0:
            self.assertTrue(self.get("BIOSRom.bin") in versions, "an image of neither version")
        self.assertEqual((status, stdout, stderr), (0, console(success()), b""))
        self.assert_image(versions[0])


def make_squashfs(source, image):
    subprocess.run(["mksquashfs", source, image, "-quiet", "-noappend"], check=True, stdout=subprocess.DEVNULL)


def make_erofs(source, image):
    subprocess.run(["mkfs.erofs", image, source], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ext2(source, image):
    with open(image, "wb") as file:
        file.truncate(16 * MIB)
    subprocess.run(["mkfs.ext2", "-q", "-F", "-d", source, image], check=True, stderr=subprocess.DEVNULL)


# Media that nothing can write, as live systems and installers carry them:
# the name, what makes the image from a folder, the programs that needs, and
# the mount options.
READ_ONLY_MEDIA = [
    ("squashfs", make_squashfs, ("mksquashfs",), ()),
    ("erofs", make_erofs, ("mkfs.erofs",), ()),
    ("ext2 mounted read-only", make_ext2, ("mkfs.ext2",), ("ro",)),
]
# The calls by which the tool would wait for a stamp to settle.
SLEEPS = "nanosleep,clock_nanosleep"


@NATIVE_LINUX_ONLY
@needs("strace")
@unittest.skipIf(SANITIZED_BUILD, "LeakSanitizer cannot run under ptrace")
class OnAMediumNothingWrites(Case):
    """A package on a medium that no one can write: its stamp cannot move,
    so a run reads it at once, for root and for another user alike."""

    def test_read_without_waiting(self):
        needs_root(self)
        image = noise(MIB, 47)
        for name, make, programs, options in READ_ONLY_MEDIA:
            for other_user in (False, True):
                with self.subTest(name, other_user=other_user):
                    missing = [program for program in programs if shutil.which(program) is None]
                    if missing or name.split()[0] not in supported_file_systems():
                        self.skipTest("needs %s and the kernel's %s" % (", ".join(missing) or "nothing more", name))
                    try:
                        self.check_read_at_once(image, make, options, other_user)
                    finally:
                        # The medium goes before the folder it is mounted in.
                        self.doCleanups()

    def check_read_at_once(self, image, make, options, other_user):
        self.new_folder()
        scratch = scratch_folder(self, "brindlecast-medium-")
        source = os.path.join(scratch, "source")
        os.mkdir(source)
        with open(os.path.join(source, "winflash.fd"), "wb") as file:
            file.write(package(image))
        make(source, os.path.join(scratch, "medium.img"))
        mount_loop(self, os.path.join(scratch, "medium.img"), self.path("tempdir"), options)
        # strace, as root, runs the tool as the other user and writes its
        # trace where that user could not.
        trace = os.path.join(scratch, "sleeps")
        prefix = ["strace", "-f", "-qq", "-e", "trace=" + SLEEPS, "-o", trace]
        if other_user:
            os.chown(self.folder, NOBODY, NOBODY)
            prefix += ["-u", pwd.getpwuid(NOBODY).pw_name]
        run = Run(self.folder, prefix=prefix)
        self.assert_run(run, 0, success(), [])
        self.assertEqual(self.get("BIOSRom.bin"), image)
        with open(trace) as file:
            self.assertEqual(file.read(), "", "the run waited, where nothing could write the package")


def supported_file_systems():
    with open("/proc/filesystems") as file:
        return {line.split()[-1] for line in file if line.strip()}


# The program that holds a write lease on the package.
LEASE_HOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lease_holder.py")


@NATIVE_LINUX_ONLY
@unittest.skipUnless(hasattr(fcntl, "F_SETLEASE"), "needs Python's F_SETLEASE")
class HeldByAWriteLease(RewriterCase):
    """Another program's write lease, as a file server's oplock or
    delegation: the run's open asks the holder to let go."""

    def start_holder(self, hold, then=()):
        holder = subprocess.Popen([sys.executable, LEASE_HOLDER, self.path("tempdir", "winflash.fd"), str(hold)]
                                  + list(then), stdout=subprocess.PIPE)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), b"held\n")
        return holder

    def setUp(self):
        super().setUp()
        self.image = noise(MIB, 45)
        self.put_package(package(self.image))
        self.put("BIOSRom.bin", OLD_IMAGE)

    def test_holder_that_lets_go(self):
        self.start_holder(0.5)
        started = time.monotonic()
        run = Run(self.folder)
        self.assertGreater(time.monotonic() - started, 0.4, "the run did not wait for the holder")
        self.assert_run(run, 0, success(), [])
        self.assertEqual(self.get("BIOSRom.bin"), self.image)

    def test_holder_that_does_not_let_go(self):
        self.start_holder(-1)
        started = time.monotonic()
        run = Run(self.folder)
        self.assertGreater(time.monotonic() - started, HOLD_WAIT - 0.1)
        self.assert_run(run, 1, BANNER, failure(READ_FAILS))
        self.assert_unchanged(OLD_IMAGE)

    @needs("strace")
    @unittest.skipIf(SANITIZED_BUILD, "LeakSanitizer cannot run under ptrace")
    def test_waits_for_one_holder_after_another_share_one_budget(self):
        # The holder lets go after 1 s and an unpacker takes the package at
        # once: the run's open waits for the one, its lease for the other,
        # and all its sleeps together last no longer than the one wait.
        self.start_holder(1.0, then=["then-write"])
        trace = os.path.join(scratch_folder(self, "brindlecast-trace-"), "sleeps")
        run = Run(self.folder, prefix=["strace", "-f", "-qq", "-e", "trace=" + SLEEPS, "-o", trace])
        self.assert_run(run, 1, BANNER, failure(READ_FAILS))
        self.assert_unchanged(OLD_IMAGE)
        with open(trace) as file:
            slept = sum(int(seconds) + int(nanoseconds) / 1e9 for seconds, nanoseconds in SLEPT.findall(file.read()))
        self.assertGreater(slept, 1.0, "the run did not wait for the holder")
        self.assertLessEqual(slept, HOLD_WAIT + 0.001, "the run's waits took more than their one budget")


# What strace says a sleep asked for.
SLEPT = re.compile(r"\{tv_sec=(\d+), tv_nsec=(\d+)\}")


if __name__ == "__main__":
    main()
