#!/usr/bin/env python3
"""End-to-end cases for runs that a signal interrupts: before the commit
point a run ended by a signal leaves the folder as it was, and from it on
the run completes. Runs are interrupted while they hold the new image open,
and at random moments; a reader of the report that leaves early has no say
over the image.

    test_interrupts.py [unittest options] -- TOOL-COMMAND...
"""

import os
import random
import signal
import subprocess
import time
import unittest

from harness import (
    OLD_IMAGE,
    SANITIZED_BUILD,
    SUCCESS,
    TOOL,
    WINDOWS_BUILD,
    Case,
    Run,
    console,
    main,
    needs_posix_host,
    noise,
    package,
    success,
)
from polling import wait_until
from processes import (
    EMULATED,
    LARGE_IMAGE_BYTES,
    LINUX_ONLY,
    MIB,
    WITHOUT_PROC,
    LargePackage,
    can_unmount_proc,
    start_and_signal,
    with_default_actions,
)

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
        # Under Wine the process that a kill ends may be the loader's; unshare
        # passes a death by signal 32 or 33 on as status 1, as its C library
        # will not raise those.
        passed_on = WINDOWS_BUILD or (prefix == WITHOUT_PROC and signal_number in (32, 33))
        self.assertIn(status, (-signal_number, 1) if passed_on else (-signal_number,))
        if WINDOWS_BUILD:
            # Wine's server closes a killed process's handles, and so removes
            # its marked temporary, as it notices.
            wait_until(lambda: len(os.listdir(self.folder)) <= 2, 5, pause=0.01)
        self.assert_unchanged(OLD_IMAGE)

    @LINUX_ONLY
    def test_signals_leave_the_folder_as_it_was(self):
        # AddressSanitizer keeps SIGSEGV and SIGBUS, and reports them its way;
        # an emulator such as qemu-user ends its own way on a fault.
        faults = [] if SANITIZED_BUILD or EMULATED else FAULT_SIGNALS
        for signal_number in TERMINATING_SIGNALS + faults:
            with self.subTest(signal_name(signal_number)):
                self.check_interrupted(signal_number)

    @LINUX_ONLY
    @unittest.skipIf(SANITIZED_BUILD, "AddressSanitizer itself reads /proc, and warns without it")
    def test_signals_remove_a_named_temporary(self):
        if not can_unmount_proc():
            self.skipTest("needs unshare and root, to unmount /proc in a mount namespace of its own")
        # A SIGKILL leaves the named temporary: nothing can remove it then.
        faults = [] if EMULATED else FAULT_SIGNALS
        for signal_number in [s for s in TERMINATING_SIGNALS + faults if s != signal.SIGKILL]:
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
        self.assertEqual((status, stdout), (0, console(success())))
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
        self.assertEqual((status, stdout), (0, console(success())))
        self.assertEqual(os.path.getsize(self.path("BIOSRom.bin")), LARGE_IMAGE_BYTES)
        self.assert_folder_holds("BIOSRom.bin")


class CommitPoint(Case):
    """A run's outcome is settled at one moment, when the complete image
    starts to take its final name: an interrupt before it leaves the folder
    as it was, and one after it comes too late, so the run succeeds."""

    def check_outcome(self, status, stdout, image):
        if status == 0:
            self.assertEqual(stdout, console(success()))
            self.assert_image(image)
        else:
            self.assertNotIn(SUCCESS.encode(), stdout)
            self.assert_unchanged(OLD_IMAGE)

    @LINUX_ONLY
    def test_signal_at_a_random_moment(self):
        # Each side of the commit point is shown at a system call in
        # test_commit_window.py; this sweep lands wherever its delays take it,
        # under an emulator and the sanitizer too, where strace is not used.
        image = noise(64 * 1024, 18)
        rounds = random.Random(19)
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
                                         stderr=subprocess.DEVNULL, preexec_fn=with_default_actions())
                time.sleep(rounds.uniform(0, longest_delay))
                child.send_signal(signal_number)
                stdout, _ = child.communicate(timeout=60)
                self.assertIn(child.returncode, (0, -signal_number))
                self.check_outcome(child.returncode, stdout, image)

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
                self.assert_image(image)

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
                self.assert_image(image)


if __name__ == "__main__":
    main()
