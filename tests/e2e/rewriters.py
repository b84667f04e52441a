"""Programs that rewrite the package while runs read it, the file systems
they do it on, and the check that every run gives one version or fails."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from harness import OLD_IMAGE, READ_FAILS, START_TAG, Case, Run, console, failure, noise, package, success
from processes import MIB, NOBODY, as_other_user

# 2040-01-01, as an unpacker may date the files it writes.
FUTURE = 2208988800
# The length of each of the two pieces that the patcher writes.
PATCH = 64 * 1024

# Rewrites the package in place with one version and then the other, until
# the stop file appears; the ready file appears once it has rewritten the
# package for the first time, and holds the number of quiet times begun:
#   held      opened once, rewritten piece by piece, and dated far in the
#             future after each piece;
#   one-call  opened, rewritten whole in one write call, closed, then a
#             quiet time of QUIET seconds;
#   patch     opened, its first and last 64 KiB rewritten, closed, and dated
#             far in the future again, as a patcher that keeps the
#             unpacker's dates; then a pause of 2 ms, and after every
#             BURST patches a quiet time of QUIET seconds.
REWRITER = r"""
import os, sys, time
FUTURE = %d
PATCH = %d
path, stop, ready, mode, other, burst, quiet = sys.argv[1:]
burst, quiet = int(burst), float(quiet)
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


quiet_times = 0


def go_quiet():
    global quiet_times
    if quiet > 0:
        quiet_times += 1
        with open(ready + ".new", "w") as file:
            file.write(str(quiet_times))
        os.replace(ready + ".new", ready)
    time.sleep(quiet)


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
    go_quiet()
patches = 0
while mode == "patch" and not os.path.exists(stop):
    turn ^= 1
    with open(path, "r+b") as file:
        for offset in (0, len(versions[turn]) - PATCH):
            file.seek(offset)
            file.write(versions[turn][offset:offset + PATCH])
            file.flush()
    os.utime(path, (FUTURE, FUTURE))
    announce()
    time.sleep(0.002)
    patches += 1
    if patches %% burst == 0:
        go_quiet()
""" % (FUTURE, PATCH)

# A core kept busy, on which a writer pinned beside it gets little time and
# is preempted in the middle of its writes.
BUSY_LOOP = "while True: pass"


def is_root():
    return os.geteuid() == 0


def patched_versions(length, seed):
    """Two packages' images that differ in the first and last 64 KiB of the
    package, which the patcher writes: a run that reads while it writes
    takes one end of each."""
    first = noise(length, seed)
    head = len(package(b"").split(START_TAG)[0] + START_TAG) + 8
    tail = len(package(b"")) - head
    return [first, noise(PATCH - head, seed + 1) + first[PATCH - head : -(PATCH - tail)] + noise(PATCH - tail, seed + 2)]


def unmount(mount_point):
    """Unmounts, waiting for a FUSE daemon that has just let go of what it
    served: its own unmount returns before it closes the folder behind it."""
    deadline = time.monotonic() + 30
    while subprocess.run(["umount", mount_point], stderr=subprocess.DEVNULL).returncode != 0:
        if time.monotonic() > deadline:
            subprocess.run(["umount", mount_point], check=True)
        time.sleep(0.05)


def mount(case, arguments, mount_point):
    """Mounts as `arguments` say, at `mount_point`, until `case` ends."""
    subprocess.run(arguments + [mount_point], check=True)
    case.addCleanup(unmount, mount_point)


def scratch_folder(case, prefix):
    folder = tempfile.mkdtemp(prefix=prefix)
    case.addCleanup(shutil.rmtree, folder)
    return folder


def mount_ramfs(case):
    """A new ramfs, unmounted when `case` ends; answers where."""
    mount_point = tempfile.mkdtemp(prefix="brindlecast-ramfs-")
    case.addCleanup(os.rmdir, mount_point)
    mount(case, ["mount", "-t", "ramfs", "ramfs"], mount_point)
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
    mount(case, ["mount", "-o", "loop", disk], mount_point)
    return mount_point


class RewriterCase(Case):
    """A package that another program rewrites while runs read it."""

    def tearDown(self):
        # The writers stop, and the mounts in the folder go, before it does.
        self.doCleanups()
        super().tearDown()

    def start_rewriter(self, mode, versions, pinned=False, target=None, burst=1, quiet=0.0):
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
        command = [sys.executable, "-c", REWRITER, target, stop_file, ready_file, mode, other, str(burst), str(quiet)]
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
        self._ready_file = ready_file if quiet > 0 else None
        return stop

    def quiet_times_begun(self):
        with open(self._ready_file) as file:
            return int(file.read() or 0)

    def wait_for_quiet_time(self):
        """Waits until the rewriter begins a quiet time."""
        begun = self.quiet_times_begun()
        deadline = time.monotonic() + 120
        while self.quiet_times_begun() == begun:
            self.assertLess(time.monotonic(), deadline, "the rewriter never went quiet")
            time.sleep(0.001)

    def as_user(self, other_user, *paths):
        """The setup of a run as the package's owner, or as another user who
        may write the folder (and `paths`) but not the package."""
        if not other_user:
            return None
        for path in (self.folder, self.path("tempdir"), self.path("BIOSRom.bin")) + paths:
            if os.path.exists(path):
                os.chown(path, NOBODY, NOBODY)
        return as_other_user

    def check_runs(self, attempts, versions, setup_child=None, least_successes=0):
        """Each run gives one version's image, or the read failure, and at
        least `least_successes` of them succeed; answers the statuses. Where
        the rewriter has quiet times, every other run starts as one begins,
        so that a right tool's success does not hang on where runs fall."""
        outcomes = []
        for attempt in range(attempts):
            with self.subTest(attempt=attempt):
                self.put("BIOSRom.bin", OLD_IMAGE)
                if setup_child is as_other_user:
                    os.chown(self.path("BIOSRom.bin"), NOBODY, NOBODY)
                if self._ready_file is not None and attempt % 2 == 0:
                    self.wait_for_quiet_time()
                run = Run(self.folder, setup_child=setup_child)
                if run.status == 0:
                    self.assertEqual(run.stdout, console(success()))
                    self.assertTrue(self.get("BIOSRom.bin") in versions, "an image of neither version")
                else:
                    self.assertEqual((run.status, run.stderr), (1, console(failure(READ_FAILS))))
                    self.assert_unchanged(OLD_IMAGE)
                outcomes.append(run.status)
        self.assertGreaterEqual(outcomes.count(0), least_successes,
                                "too few runs succeeded: a right tool reads a package between the writer's bursts")
        return outcomes
