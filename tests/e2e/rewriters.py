"""Programs that rewrite the package while runs read it, the file systems
they do it on, and the check that every run gives one version or fails."""

import collections
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import OLD_IMAGE, READ_FAILS, START_TAG, Case, Run, console, failure, noise, package, success
from mounts import mount_loop, mount_plain
from polling import wait_until
from processes import MIB, NOBODY, as_other_user
from rewriter import FUTURE, PATCH
from stopped_run import StoppedRun

# The program that rewrites the package while runs read it.
REWRITER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rewriter.py")

# A round of runs against the patcher: whose runs, how many, and every how
# many runs one is made while the patcher is held (0: none).
PatcherRound = collections.namedtuple("PatcherRound", "user other_user attempts stopped_every")

# A core kept busy, on which a writer pinned beside it gets little time and
# is preempted in the middle of its writes.
BUSY_LOOP = "while True: pass"


def is_root():
    return os.geteuid() == 0


def needs(*programs):
    missing = [program for program in programs if shutil.which(program) is None]
    return unittest.skipIf(missing, "needs %s" % ", ".join(missing))


def needs_root(case):
    if not is_root():
        case.skipTest("needs root, to mount file systems and to run as another user")


def patched_versions(length, seed):
    """Two packages' images that differ in the first and last 64 KiB of the
    package, which the patcher writes: a run that reads while it writes
    takes one end of each."""
    first = noise(length, seed)
    head = len(package(b"").split(START_TAG)[0] + START_TAG) + 8
    tail = len(package(b"")) - head
    return [first, noise(PATCH - head, seed + 1) + first[PATCH - head : -(PATCH - tail)] + noise(PATCH - tail, seed + 2)]


def patch_piece(target, content, end):
    """Writes one of the patcher's two pieces of `content` (a package) to
    `target`, its first or its last, and dates it far in the future again,
    as a patcher that keeps the unpacker's dates; answers the change time
    in whole seconds."""
    offset = len(content) - PATCH if end else 0
    with open(target, "r+b") as file:
        file.seek(offset)
        file.write(content[offset : offset + PATCH])
    os.utime(target, (FUTURE, FUTURE))
    return os.stat(target).st_ctime_ns // 1_000_000_000


def sleep_until_a_second_begins(margin=0.02):
    """Sleeps until `margin` seconds after the clock's next whole second, so
    that what follows shares one second of stamps."""
    now = time.time()
    time.sleep(int(now) + 1 + margin - now)


def scratch_folder(case, prefix):
    folder = tempfile.mkdtemp(prefix=prefix)
    case.addCleanup(shutil.rmtree, folder)
    return folder


def mount_ramfs(case):
    """A new ramfs, unmounted when `case` ends; answers where."""
    mount_point = tempfile.mkdtemp(prefix="brindlecast-ramfs-")
    case.addCleanup(os.rmdir, mount_point)
    mount_plain(case, ["mount", "-t", "ramfs", "ramfs"], mount_point)
    return mount_point


def mount_ext2_in_seconds(case):
    """A new ext2 file system whose 128-byte inodes keep whole seconds,
    through a loop device, unmounted when `case` ends; answers where."""
    scratch = scratch_folder(case, "brindlecast-ext2-")
    disk = os.path.join(scratch, "disk.img")
    with open(disk, "wb") as file:
        file.truncate(64 * MIB)
    subprocess.run(["mkfs.ext2", "-q", "-F", "-I", "128", disk], check=True, stderr=subprocess.DEVNULL)
    mount_point = os.path.join(scratch, "mnt")
    os.mkdir(mount_point)
    mount_loop(case, disk, mount_point)
    return mount_point


class RewriterCase(Case):
    """A package that another program rewrites while runs read it."""

    def tearDown(self):
        # The writers stop, and the mounts in the folder go, before it does.
        self.doCleanups()
        super().tearDown()

    def start_rewriter(self, mode, versions, pinned=False, target=None, quiet=0.0):
        """Puts the first version in place at `target` (the run's package,
        unless the package is reached through a mount of another folder) and
        starts rewriting it; answers the call that stops the rewriter and
        waits for it."""
        target = target or self.path("tempdir", "winflash.fd")
        with open(target, "wb") as file:
            file.write(package(versions[0]))
        scratch = scratch_folder(self, "brindlecast-rewriter-")
        other = os.path.join(scratch, "second.fd")
        with open(other, "wb") as file:
            file.write(package(versions[1]))
        stop_file = os.path.join(scratch, "stop")
        ready_file = os.path.join(scratch, "ready")
        self._hold_file = os.path.join(scratch, "hold")
        command = [sys.executable, REWRITER, target, stop_file, ready_file, self._hold_file, mode, other, str(quiet)]
        rewriter = subprocess.Popen(command)
        self._rewriter = rewriter

        def stop():
            open(stop_file, "wb").close()
            rewriter.wait()

        self.addCleanup(stop)
        self.assertTrue(wait_until(lambda: os.path.exists(ready_file) or rewriter.poll() is not None, 120)
                        and os.path.exists(ready_file), "the rewriter did not start")
        if pinned:
            self.pin_beside_a_busy_loop(rewriter.pid)
        return stop

    def pin_beside_a_busy_loop(self, pid):
        """Moves the process to the first core, at the lowest priority, and
        keeps that core busy. Done once the rewriter has rewritten the package
        at its own pace: at a nice-19 share of an emulated core, its first
        rewrite of a large package takes minutes."""
        os.sched_setaffinity(pid, {0})
        os.setpriority(os.PRIO_PROCESS, pid, 19)
        busy = subprocess.Popen(["taskset", "-c", "0", sys.executable, "-c", BUSY_LOOP])
        self.addCleanup(busy.wait)
        self.addCleanup(busy.kill)

    @contextlib.contextmanager
    def rewriter_stopped(self):
        """Holds the rewriter between two rewrites for as long as the block
        runs, and sees it go on after: its held file, once gone, cannot be
        taken for the next hold's."""
        held = self._hold_file + ".held"
        ended = self._rewriter.poll
        open(self._hold_file, "wb").close()
        try:
            self.assertTrue(wait_until(lambda: os.path.exists(held) or ended() is not None, 120)
                            and os.path.exists(held), "the rewriter did not stop")
            yield
        finally:
            os.remove(self._hold_file)
            wait_until(lambda: not os.path.exists(held) or ended() is not None, 120)

    def as_user(self, other_user, *paths):
        """The setup of a run as the package's owner, or as another user who
        may write the folder (and `paths`) but not the package."""
        if not other_user:
            return None
        for path in (self.folder, self.path("tempdir"), self.path("BIOSRom.bin")) + paths:
            if os.path.exists(path):
                os.chown(path, NOBODY, NOBODY)
        return as_other_user

    def check_patched_around_a_stopped_read(self, target, versions, other_user, attempts=3, cache_seconds=0.0):
        """A patcher that writes its first piece as a run is about to take
        the package's stamp, and its last once the run has read the package,
        within the second of the first, on a file system that stamps whole
        seconds: the run reads one end of each version, which no stamp
        shows unless the run has waited for its stamp to settle. Each run
        must fail and leave the folder as it was; the folder must be the
        other user's already, where it runs. `target` is the package,
        or the file behind the mount that the run reads it through, whose
        cached times last `cache_seconds`; the patcher waits that long after
        the run's open, so that the run's stamps are the file's own."""
        first, second = package(versions[0]), package(versions[1])
        for attempt in range(attempts):
            with self.subTest(attempt=attempt):
                with open(target, "wb") as file:
                    file.write(first)
                os.utime(target, (FUTURE, FUTURE))
                self.put("BIOSRom.bin", OLD_IMAGE)
                if other_user:
                    os.chown(self.path("BIOSRom.bin"), NOBODY, NOBODY)
                run = StoppedRun(self.folder, scratch_folder(self, "brindlecast-stops-"), ["fcntl", "read"], other_user)
                self.addCleanup(run.end)
                self.assertTrue(run.reached_next_stop(), "the run did not ask for a lease")
                time.sleep(cache_seconds)
                sleep_until_a_second_begins()
                patch_piece(target, second, end=False)
                run.go_on()
                if run.reached_next_stop():
                    patch_piece(target, second, end=True)
                    run.go_on()
                status, _, stderr = run.finish()
                if status == 0:
                    self.assertTrue(self.get("BIOSRom.bin") in versions, "an image of neither version")
                self.assertEqual((status, stderr), (1, console(failure(READ_FAILS))))
                self.assert_unchanged(OLD_IMAGE)

    def check_runs(self, attempts, versions, setup_child=None, stopped_every=0):
        """Each run gives one version's image, or the read failure; answers
        the statuses. Given `stopped_every`, every so many runs, the first
        among them, are made while the rewriter is held between two
        rewrites, and must succeed: a package that no one writes during the
        run is read."""
        outcomes = []
        for attempt in range(attempts):
            with self.subTest(attempt=attempt):
                self.put("BIOSRom.bin", OLD_IMAGE)
                if setup_child is as_other_user:
                    os.chown(self.path("BIOSRom.bin"), NOBODY, NOBODY)
                stopped = stopped_every > 0 and attempt % stopped_every == 0
                with self.rewriter_stopped() if stopped else contextlib.nullcontext():
                    run = Run(self.folder, setup_child=setup_child)
                if stopped:
                    self.assertEqual(run.status, 0, "a right tool reads a package that no one writes meanwhile")
                if run.status == 0:
                    self.assertEqual(run.stdout, console(success()))
                    self.assertTrue(self.get("BIOSRom.bin") in versions, "an image of neither version")
                else:
                    self.assertEqual((run.status, run.stderr), (1, console(failure(READ_FAILS))))
                    self.assert_unchanged(OLD_IMAGE)
                outcomes.append(run.status)
        return outcomes
