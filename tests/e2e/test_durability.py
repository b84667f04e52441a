#!/usr/bin/env python3
"""End-to-end cases for what a run promises about the folder: status 0 means
BIOSRom.bin holds exactly the image; status 1, or a run ended by a signal,
means the folder is as it was. Failures are injected with libfiu, runs are
interrupted while they hold the image open, a FAT file system is mounted
through FUSE, and many runs share one folder.

    test_durability.py [unittest options] -- TOOL-COMMAND...
"""

import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from harness import (
    BANNER,
    OLD_IMAGE,
    OPEN_FAILS,
    PLACE_FAILS,
    PRELOADABLE,
    READ_FAILS,
    SANITIZED_BUILD,
    SUCCESS,
    TOOL,
    WINDOWS_BUILD,
    WRITE_FAILS,
    Case,
    Run,
    console,
    input_path,
    main,
    needs_posix_host,
    noise,
    package,
    report,
)
from processes import (
    EMULATED,
    LARGE_IMAGE_BYTES,
    LINUX_ONLY,
    MIB,
    NOBODY,
    WITHOUT_PROC,
    LargePackage,
    as_other_user,
    can_unmount_proc,
    start_and_signal,
)

# More than one of the pieces the image is written in.
FAULT_IMAGE = noise(9 * MIB + 123, 11)
# Signals whose default action ends a process, as a user, a terminal or a
# timer sends them, and the faults, which a user can send with kill too;
# SIGKILL cannot be caught at all. Signals 32 and 33 are the C library's
# own, which it hides from a program.
REAL_TIME_SIGNALS = [] if EMULATED else [32, 33, signal.SIGRTMIN, signal.SIGRTMAX]
TERMINATING_SIGNALS = [
    signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
    signal.SIGALRM, signal.SIGIO, signal.SIGKILL,
] + REAL_TIME_SIGNALS
FAULT_SIGNALS = [signal.SIGABRT, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGSEGV, signal.SIGTRAP]


def signal_name(signal_number):
    try:
        return signal.Signals(signal_number).name
    except ValueError:
        return "signal %d" % signal_number

# (libfiu point, stderr or None when the run must still succeed, what
# BIOSRom.bin then holds). Each point fails every call through it; the
# input's close is not checked, since nothing can be lost. The close and the
# syncs after the move come once the new image has replaced the old: the
# run then reports the error, and the new image stays.
EIO = 5
FAULTS = [
    ("posix/io/oc/open", OPEN_FAILS, "previous"),
    ("posix/io/rw/read", READ_FAILS, "previous"),
    ("posix/io/rw/read/reduce", None, "new"),
    ("posix/io/rw/write", WRITE_FAILS, "previous"),
    ("posix/io/rw/write/reduce", None, "new"),
    ("posix/io/sync/fdatasync", WRITE_FAILS, "previous"),
    ("posix/io/dir/rename", PLACE_FAILS, "previous"),
    ("posix/io/sync/fsync", WRITE_FAILS, "new"),
    ("posix/io/oc/close", WRITE_FAILS, "new"),
]
# Every way a run may fail in the sweep, as its lines on standard error.
SWEEP_FAILURES = [OPEN_FAILS, READ_FAILS, WRITE_FAILS, PLACE_FAILS]


def fiu_prefix(*commands):
    prefix = ["fiu-run", "-x", "-f", ""]
    for command in commands:
        prefix += ["-c", command]
    return prefix


class Interrupted(LargePackage, Case):
    def check_interrupted(self, signal_number, setup_child=None, prefix=()):
        self.new_folder()
        os.link(self.large_package, self.path("tempdir", "winflash.fd"))
        self.put("BIOSRom.bin", OLD_IMAGE)
        sent, status, stdout = start_and_signal(
            self.folder, self.path("tempdir"), signal_number, setup_child=setup_child, prefix=prefix
        )
        self.assertTrue(sent, "the run ended before it held the image open")
        self.assertNotIn(SUCCESS.encode(), stdout)
        # Under Wine the process that a kill ends may be the loader's.
        self.assertIn(status, (-signal_number, 1) if WINDOWS_BUILD else (-signal_number,))
        self.assert_unchanged(OLD_IMAGE)

    @LINUX_ONLY
    def test_signals_leave_the_folder_as_it_was(self):
        # AddressSanitizer keeps SIGSEGV and SIGBUS, and reports them its way.
        faults = [] if SANITIZED_BUILD else FAULT_SIGNALS
        for signal_number in TERMINATING_SIGNALS + faults:
            with self.subTest(signal_name(signal_number)):
                self.check_interrupted(signal_number)

    @LINUX_ONLY
    @unittest.skipIf(SANITIZED_BUILD, "AddressSanitizer itself reads /proc, and warns without it")
    def test_signals_remove_a_named_temporary(self):
        if not can_unmount_proc():
            self.skipTest("needs unshare and root, to unmount /proc in a mount namespace of its own")
        # A SIGKILL leaves the named temporary: nothing can remove it then.
        for signal_number in [s for s in TERMINATING_SIGNALS + FAULT_SIGNALS if s != signal.SIGKILL]:
            with self.subTest(signal_name(signal_number)):
                self.check_interrupted(signal_number, prefix=WITHOUT_PROC)

    @LINUX_ONLY
    def test_closed_pipe_mid_write_does_not_stop_the_run(self):
        # Whoever reads the report has no say over the image.
        self.new_folder()
        os.link(self.large_package, self.path("tempdir", "winflash.fd"))
        self.put("BIOSRom.bin", OLD_IMAGE)
        sent, status, stdout = start_and_signal(self.folder, self.path("tempdir"), signal.SIGPIPE)
        self.assertTrue(sent, "the run ended before it held the image open")
        self.assertEqual((status, stdout), (0, console(BANNER + report(7, "$") + [SUCCESS])))
        self.assertEqual(os.path.getsize(self.path("BIOSRom.bin")), LARGE_IMAGE_BYTES)
        self.assert_folder_holds("BIOSRom.bin")

    @unittest.skipUnless(WINDOWS_BUILD, "the Windows build's kill case; Linux's is above")
    def test_killed_windows_build_leaves_the_folder_as_it_was(self):
        # The temporary carries a delete disposition until it is moved into
        # place, so a killed process leaves nothing either.
        self.check_interrupted(signal.SIGKILL)

    @LINUX_ONLY
    def test_run_that_ignores_hangups_survives_one(self):
        self.new_folder()
        os.link(self.large_package, self.path("tempdir", "winflash.fd"))

        def ignore_hangups():
            signal.signal(signal.SIGHUP, signal.SIG_IGN)

        sent, status, stdout = start_and_signal(self.folder, self.path("tempdir"), signal.SIGHUP, ignore_hangups)
        self.assertTrue(sent, "the run ended before it held the image open")
        self.assertEqual((status, stdout), (0, console(BANNER + report(7, "$") + [SUCCESS])))
        self.assertEqual(os.path.getsize(self.path("BIOSRom.bin")), LARGE_IMAGE_BYTES)
        self.assert_folder_holds("BIOSRom.bin")


@LINUX_ONLY
@unittest.skipUnless(PRELOADABLE, "needs a dynamically linked tool run natively, which libfiu can be preloaded into")
@unittest.skipIf(shutil.which("fiu-run") is None, "needs fiu-run (Debian fiu-utils)")
class InjectedFaults(Case):
    def check_fault(self, point, stderr, holds, previous):
        self.new_folder()
        content = package(FAULT_IMAGE)
        self.put_package(content)
        if previous is not None:
            self.put("BIOSRom.bin", previous)
        run = Run(self.folder, prefix=fiu_prefix("enable name=%s,failinfo=%d" % (point, EIO)))
        if stderr is None:
            self.assert_run(run, 0, BANNER + report(7, "$") + [SUCCESS], [])
        else:
            stdout = [] if stderr in (OPEN_FAILS, READ_FAILS) else report(7, "$")
            self.assert_run(run, 1, BANNER + stdout, [line.format(input=input_path()) for line in stderr])
        if holds == "new":
            self.assertEqual(self.get("BIOSRom.bin"), FAULT_IMAGE)
            self.assert_folder_holds("BIOSRom.bin")
        else:
            self.assert_unchanged(previous)

    def test_each_failing_call(self):
        for point, stderr, holds in FAULTS:
            for previous in (None, OLD_IMAGE):
                with self.subTest(point, previous_image=previous is not None):
                    self.check_fault(point, stderr, holds, previous)

    def test_random_failures_either_complete_or_change_nothing(self):
        image = noise(MIB, 13)
        failures = [console([line.format(input=input_path()) for line in lines]) for lines in SWEEP_FAILURES]
        prefix = fiu_prefix(
            *("enable_random name=%s,probability=0.15,failinfo=%d" % (point, EIO) for point, _, _ in FAULTS)
        )
        outcomes = set()
        for attempt in range(100):
            with self.subTest(attempt=attempt):
                self.new_folder()
                self.put_package(package(image))
                self.put("BIOSRom.bin", OLD_IMAGE)
                run = Run(self.folder, prefix=prefix)
                if run.status == 0:
                    self.assertEqual(run.stdout, console(BANNER + report(7, "$") + [SUCCESS]))
                    self.assertEqual(run.stderr, b"")
                    self.assertEqual(self.get("BIOSRom.bin"), image)
                    self.assert_folder_holds("BIOSRom.bin")
                else:
                    self.assertEqual(run.status, 1)
                    self.assertNotIn(SUCCESS.encode(), run.stdout)
                    self.assertIn(run.stderr, failures)
                    # A failed sync or close after the move keeps the new image.
                    if run.stderr == failures[SWEEP_FAILURES.index(WRITE_FAILS)] and self.get("BIOSRom.bin") == image:
                        self.assert_folder_holds("BIOSRom.bin")
                    else:
                        self.assert_unchanged(OLD_IMAGE)
                outcomes.add(run.status)
        self.assertEqual(outcomes, {0, 1}, "the sweep should see both outcomes")


class InputThatIsNotAFile(Case):
    @unittest.skipIf(WINDOWS_BUILD or os.name != "posix", "needs a POSIX host for pipes, sockets and devices")
    def test_fails_at_once_without_reading(self):
        def make_pipe(path):
            os.mkfifo(path)

        def make_socket(path):
            listener = socket.socket(socket.AF_UNIX)
            listener.bind(path)
            self.addCleanup(listener.close)

        def make_device(path):
            os.symlink("/dev/zero", path)

        # A socket cannot even be opened; a pipe and a device open at once
        # and are refused unread.
        for name, make, stderr in [
            ("named pipe", make_pipe, READ_FAILS),
            ("socket", make_socket, OPEN_FAILS),
            ("device", make_device, READ_FAILS),
        ]:
            with self.subTest(name):
                self.new_folder()
                make(self.path("tempdir", "winflash.fd"))
                # A run that waits on the input times out here.
                run = Run(self.folder, timeout=10)
                self.assert_run(run, 1, BANNER, [line.format(input=input_path()) for line in stderr])
                self.assert_folder_holds()


class ManyRunsInOneFolder(Case):
    def test_sixteen_runs_at_once_all_succeed(self):
        image = noise(4 * MIB, 14)
        self.put_package(package(image))
        self.put("BIOSRom.bin", OLD_IMAGE)
        runs = [
            subprocess.Popen(TOOL, cwd=self.folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
            for _ in range(16)
        ]
        results = [run.communicate(timeout=300) + (run.returncode,) for run in runs]
        for stdout, stderr, status in results:
            self.assertEqual((status, stderr), (0, b""))
            self.assertEqual(stdout, console(BANNER + report(7, "$") + [SUCCESS]))
        self.assertEqual(self.get("BIOSRom.bin"), image)
        self.assert_folder_holds("BIOSRom.bin")


@LINUX_ONLY
@unittest.skipIf(SANITIZED_BUILD, "AddressSanitizer itself reads /proc, and warns without it")
class WithoutProc(Case):
    """A container or a chroot may have no /proc, through which an unnamed
    file is linked in: the image is written under a temporary name instead."""

    def test_extracts_with_proc_unmounted(self):
        if not can_unmount_proc():
            self.skipTest("needs unshare and root, to unmount /proc in a mount namespace of its own")
        image = noise(MIB, 17)
        self.put_package(package(image))
        self.put("BIOSRom.bin", OLD_IMAGE)
        run = Run(self.folder, prefix=WITHOUT_PROC)
        self.assert_run(run, 0, BANNER + report(7, "$") + [SUCCESS], [])
        self.assertEqual(self.get("BIOSRom.bin"), image)
        self.assert_folder_holds("BIOSRom.bin")


class CommitPoint(Case):
    """A run's outcome is settled at one moment, when the complete image
    starts to take its final name: an interrupt before it leaves the folder
    as it was, and one after it comes too late, so the run succeeds."""

    def check_outcome(self, status, stdout, image):
        if status == 0:
            self.assertEqual(stdout, console(BANNER + report(7, "$") + [SUCCESS]))
            self.assertEqual(self.get("BIOSRom.bin"), image)
            self.assert_folder_holds("BIOSRom.bin")
        else:
            self.assertNotIn(SUCCESS.encode(), stdout)
            self.assert_unchanged(OLD_IMAGE)

    @LINUX_ONLY
    def test_signal_at_a_random_moment(self):
        image = noise(64 * 1024, 18)
        rounds = random.Random(19)
        outcomes = set()
        # The delays cover a whole run, however fast the host or its emulator.
        self.put_package(package(image))
        self.put("BIOSRom.bin", OLD_IMAGE)
        durations = []
        for _ in range(5):
            started = time.monotonic()
            self.assertEqual(Run(self.folder).status, 0)
            durations.append(time.monotonic() - started)
        longest_delay = 1.5 * sorted(durations)[2]
        for attempt in range(300):
            signal_number = (signal.SIGTERM, signal.SIGINT)[attempt % 2]
            with self.subTest(attempt=attempt, signal=signal.Signals(signal_number).name):
                self.new_folder()
                self.put_package(package(image))
                self.put("BIOSRom.bin", OLD_IMAGE)
                child = subprocess.Popen(TOOL, cwd=self.folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL)
                time.sleep(rounds.uniform(0, longest_delay))
                child.send_signal(signal_number)
                stdout, _ = child.communicate(timeout=60)
                self.assertIn(child.returncode, (0, -signal_number))
                self.check_outcome(child.returncode, stdout, image)
                outcomes.add(child.returncode)
        # Too few of either outcome would mean the delays missed the run.
        self.assertEqual(len(outcomes), 3, outcomes)

    @needs_posix_host("a reader that leaves early")
    def test_reader_that_leaves_early(self):
        # As in "brindlecast | head -n 3": the reader leaves after a few
        # lines, while the image is still being written.
        image = noise(64 * MIB, 26)
        self.put_package(package(image))
        for reader in (["head", "-n", "1"], ["head", "-n", "3"], ["head", "-c", "10"]):
            with self.subTest(" ".join(reader)):
                self.put("BIOSRom.bin", OLD_IMAGE)
                tool = subprocess.Popen(TOOL, cwd=self.folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
                head = subprocess.run(reader, stdin=tool.stdout, stdout=subprocess.DEVNULL, check=True)
                tool.stdout.close()
                self.assertEqual((head.returncode, tool.wait(timeout=120)), (0, 0))
                self.assertEqual(self.get("BIOSRom.bin"), image)
                self.assert_folder_holds("BIOSRom.bin")

    @needs_posix_host("a pipe that its reader closes")
    def test_success_line_to_a_closed_pipe(self):
        # As in "brindlecast | head -n 5": the reader leaves after the report
        # lines, before the success line is written.
        image = noise(MIB, 20)
        self.put_package(package(image))
        for attempt in range(10):
            with self.subTest(attempt=attempt):
                reader, writer = os.pipe()
                child = subprocess.Popen(TOOL, cwd=self.folder, stdin=subprocess.DEVNULL, stdout=writer,
                                         stderr=subprocess.DEVNULL)
                os.close(writer)
                with os.fdopen(reader, "rb") as lines:
                    for _ in range(5):
                        lines.readline()
                self.assertEqual(child.wait(timeout=60), 0)
                self.assertEqual(self.get("BIOSRom.bin"), image)
                self.assert_folder_holds("BIOSRom.bin")


@LINUX_ONLY
class ProtectedImage(Case):
    """The image that a run replaces keeps what protected it: a file the user
    may not write is not replaced, and a replaced one keeps its mode and,
    where the process may set them, its owner and group."""

    def setUp(self):
        super().setUp()
        self.image = noise(MIB, 21)
        self.put_package(package(self.image))
        self.put("BIOSRom.bin", OLD_IMAGE)

    def run_as_user(self):
        if os.geteuid() != 0:
            return Run(self.folder)
        # The folder is the user's, as the working folder of a run is.
        for path in (self.folder, self.path("tempdir")):
            os.chown(path, NOBODY, NOBODY)
        return Run(self.folder, setup_child=as_other_user)

    def test_read_only_image_is_kept(self):
        os.chmod(self.path("BIOSRom.bin"), 0o444)
        if os.geteuid() == 0:
            os.chown(self.path("BIOSRom.bin"), NOBODY, NOBODY)
        run = self.run_as_user()
        self.assert_run(run, 1, BANNER + report(7, "$"), ["Failed to open output file: BIOSRom.bin"])
        self.assert_unchanged(OLD_IMAGE)

    def test_image_of_another_user_is_kept(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to give the image to another user")
        os.chmod(self.path("BIOSRom.bin"), 0o644)
        run = self.run_as_user()
        self.assert_run(run, 1, BANNER + report(7, "$"), ["Failed to open output file: BIOSRom.bin"])
        self.assert_unchanged(OLD_IMAGE)

    def test_replaced_image_keeps_mode_and_owner(self):
        cases = [(0o640, None), (0o600, None), (0o444, None)]
        if os.geteuid() == 0:
            cases += [(0o664, (1234, 5678))]
        for mode, owner in cases:
            with self.subTest(mode=oct(mode), owner=owner):
                self.put("BIOSRom.bin", OLD_IMAGE)
                os.chmod(self.path("BIOSRom.bin"), mode)
                if owner is not None:
                    os.chown(self.path("BIOSRom.bin"), *owner)
                if mode & 0o200 == 0 and os.geteuid() != 0:
                    continue  # only root may replace a read-only file
                run = Run(self.folder)
                self.assert_run(run, 0, BANNER + report(7, "$") + [SUCCESS], [])
                self.assertEqual(self.get("BIOSRom.bin"), self.image)
                status = os.stat(self.path("BIOSRom.bin"))
                self.assertEqual(status.st_mode & 0o7777, mode)
                if owner is not None:
                    self.assertEqual((status.st_uid, status.st_gid), owner)
                os.chmod(self.path("BIOSRom.bin"), 0o644)
                os.unlink(self.path("BIOSRom.bin"))

    def test_links_are_replaced_and_their_target_kept(self):
        target = self.path("tempdir", "elsewhere.bin")
        for make_link in (os.symlink, os.link):
            with self.subTest(make_link.__name__):
                with open(target, "wb") as file:
                    file.write(OLD_IMAGE)
                if os.path.lexists(self.path("BIOSRom.bin")):
                    os.unlink(self.path("BIOSRom.bin"))
                make_link(target, self.path("BIOSRom.bin"))
                run = Run(self.folder)
                self.assert_run(run, 0, BANNER + report(7, "$") + [SUCCESS], [])
                self.assertFalse(os.path.islink(self.path("BIOSRom.bin")))
                self.assertEqual(self.get("BIOSRom.bin"), self.image)
                with open(target, "rb") as file:
                    self.assertEqual(file.read(), OLD_IMAGE)
                os.unlink(target)


@LINUX_ONLY
class FolderThatCannotBeRead(Case):
    def test_image_is_written_without_the_folder_sync(self):
        # A folder of mode 0333 may be written and entered, but not opened
        # for its sync; the image's own sync under its new name covers it.
        image = noise(MIB, 24)
        self.put_package(package(image))
        self.put("BIOSRom.bin", OLD_IMAGE)
        setup = None
        if os.geteuid() == 0:
            for path in (self.folder, self.path("tempdir"), self.path("BIOSRom.bin")):
                os.chown(path, NOBODY, NOBODY)
            setup = as_other_user
        os.chmod(self.folder, 0o333)
        try:
            run = Run(self.folder, setup_child=setup)
        finally:
            os.chmod(self.folder, 0o755)
        self.assert_run(run, 0, BANNER + report(7, "$") + [SUCCESS], [])
        self.assertEqual(self.get("BIOSRom.bin"), image)
        self.assert_folder_holds("BIOSRom.bin")


def mount_fat(disk, mount_point):
    """Mounts a new FAT32 file system on `mount_point`; answers why it could
    not, or None."""
    for program, package_name in (("mkfs.vfat", "dosfstools"), ("fusefat", "fusefat")):
        if shutil.which(program) is None:
            return "needs %s (Debian %s)" % (program, package_name)
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "needs /dev/fuse, which takes root here"
    with open(disk, "wb") as file:
        file.truncate(256 * MIB)
    made = subprocess.run(["mkfs.vfat", "-F", "32", disk], capture_output=True, check=False)
    if made.returncode != 0:
        return "mkfs.vfat failed: " + made.stderr.decode(errors="replace")
    os.mkdir(mount_point)
    mounted = subprocess.run(["fusefat", "-o", "rw+", disk, mount_point], capture_output=True, check=False)
    if mounted.returncode != 0 or not os.path.ismount(mount_point):
        return "FUSE cannot mount here: " + mounted.stderr.decode(errors="replace").strip()
    return None


@LINUX_ONLY
class FatFileSystem(Case):
    """A FAT file system, as on a stick: it has no unnamed files, so the image
    is written under a temporary name first."""

    @classmethod
    def setUpClass(cls):
        cls._disk = tempfile.TemporaryDirectory(prefix="brindlecast-fat-")
        cls.mount_point = os.path.join(cls._disk.name, "mnt")
        cls.skip_reason = mount_fat(os.path.join(cls._disk.name, "disk.img"), cls.mount_point)

    @classmethod
    def tearDownClass(cls):
        if cls.skip_reason is None:
            subprocess.run(["umount", cls.mount_point], check=False)
        cls._disk.cleanup()

    def setUp(self):
        super().setUp()
        if self.skip_reason is not None:
            self.skipTest(self.skip_reason)
        self.folder = tempfile.mkdtemp(dir=self.mount_point)
        os.mkdir(self.path("tempdir"))

    def test_fresh_extract_and_replace(self):
        image = noise(MIB, 15)
        self.put_package(package(image))
        for previous in (None, OLD_IMAGE):
            with self.subTest(previous_image=previous is not None):
                if previous is not None:
                    self.put("BIOSRom.bin", previous)
                run = Run(self.folder)
                self.assert_run(run, 0, BANNER + report(7, "$") + [SUCCESS], [])
                self.assertEqual(self.get("BIOSRom.bin"), image)
                self.assert_folder_holds("BIOSRom.bin")

    def test_interruption_leaves_nothing(self):
        self.put_package(package(noise(32 * MIB, 16)))
        self.put("BIOSRom.bin", OLD_IMAGE)
        sent, status, stdout = start_and_signal(self.folder, self.path("tempdir"), signal.SIGTERM)
        self.assertTrue(sent, "the run ended before it held the image open")
        self.assertNotIn(SUCCESS.encode(), stdout)
        self.assertEqual(status, -signal.SIGTERM)
        self.assert_unchanged(OLD_IMAGE)


if __name__ == "__main__":
    main()
