#!/usr/bin/env python3
"""End-to-end cases for the Windows build's host calls, under Wine: a package
that another program still has open for writing, and one that no program may
write while it is read; an image that another program holds open, a kill
while the move waits for it, an image that may not be replaced, and Ctrl-C on
a real console; the stamp's change time, and one process that writes the
image again and again.

    test_windows_console.py [unittest options] -- WINE TOOL.exe

Small Windows programs take part, named by BRINDLECAST_HOLD_FILE,
BRINDLECAST_SEND_CTRL_C, BRINDLECAST_HOLD_FOR_WRITING, BRINDLECAST_TRY_WRITING,
BRINDLECAST_PRINT_STAMP and BRINDLECAST_WRITE_IMAGES; BRINDLECAST_SCRIPT names
script(1), which runs Wine on a terminal of its own: without one the tool has
no console for Ctrl-C to reach.
"""

import contextlib
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import types
import unittest

from harness import (
    BANNER,
    HOLD_WAIT,
    OLD_IMAGE,
    PLACE_FAILS,
    READ_FAILS,
    START,
    SUCCESS,
    TOOL,
    WINDOWS_BUILD,
    Case,
    Run,
    console,
    failure,
    main,
    noise,
    package,
    report,
    success,
)
from polling import wait_until
from processes import LARGE_IMAGE_BYTES, MIB, LargePackage

HOLD_FILE = os.environ.get("BRINDLECAST_HOLD_FILE")
SEND_CTRL_C = os.environ.get("BRINDLECAST_SEND_CTRL_C")
HOLD_FOR_WRITING = os.environ.get("BRINDLECAST_HOLD_FOR_WRITING")
TRY_WRITING = os.environ.get("BRINDLECAST_TRY_WRITING")
PRINT_STAMP = os.environ.get("BRINDLECAST_PRINT_STAMP")
WRITE_IMAGES = os.environ.get("BRINDLECAST_WRITE_IMAGES")
SCRIPT = os.environ.get("BRINDLECAST_SCRIPT")
WINE = TOOL[:-1]

PACKAGE = os.path.join("tempdir", "winflash.fd")
IMAGE = noise(64 << 10, 21)
SUCCEEDS = (0, success(), [])
KEEPS_OLD_IMAGE = (1, BANNER + report(START, "$"), PLACE_FAILS)
NOT_READ = (1, BANNER, failure(READ_FAILS))
# The move, and the wait for the package's writer, are tried for HOLD_WAIT
# seconds; a refusal that lasts fails well before that.
AT_ONCE_SECONDS = 2.0
HELD_PAST_THE_RETRIES_MS = 5000
# Wine's trace of a rename through an open handle: NtSetInformationFile
# with FileRenameInformation, class 10.
RENAME_TRACE = re.compile(rb"trace:file:NtSetInformationFile \([^)]*,0x0000000a\)")
# How long a test program has to end once the tool has.
HELPER_END_SECONDS = 10

NEEDS_HELPERS = unittest.skipUnless(
    WINDOWS_BUILD
    and HOLD_FILE
    and SEND_CTRL_C
    and HOLD_FOR_WRITING
    and TRY_WRITING
    and PRINT_STAMP
    and WRITE_IMAGES
    and SCRIPT,
    "needs the Windows build, its test programs and script(1), as the windows preset sets them",
)


def windows_path(path):
    """The path under Wine's drive Z:, which is the Unix root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def temporaries(folder):
    return [name for name in os.listdir(folder) if name.endswith(".tmp")]


class Helper:
    """One of the test programs, run under Wine in `folder`, from the moment
    it says its first line, `ready`, until it ends or is killed."""

    def __init__(self, folder, ready, *command):
        self.ready = ready
        self.process = subprocess.Popen(
            WINE + list(command),
            cwd=folder,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
        )

    def __enter__(self):
        if self.process.stdout.readline().strip() != self.ready:
            self.process.kill()
            raise AssertionError("the test program could not open its file")
        return self

    def __exit__(self, *_):
        self.process.kill()
        self.process.communicate()

    def lines_to_its_end(self):
        """What it says after its first line, once it has ended; a program
        that goes on is killed."""
        try:
            rest, _ = self.process.communicate(timeout=HELPER_END_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            rest, _ = self.process.communicate()
        return rest.decode().splitlines()


def holding(folder, milliseconds, *sharing):
    """BIOSRom.bin held open by another program, without sharing the right to
    delete it, until `milliseconds` after the tool's new image appears."""
    return Helper(folder, b"held", HOLD_FILE, "BIOSRom.bin", str(milliseconds), *sharing)


def holding_for_writing(folder, milliseconds, *sharing):
    """The package held open for writing by another program, from now until
    `milliseconds` later."""
    return Helper(folder, b"held", HOLD_FOR_WRITING, PACKAGE, str(milliseconds), *sharing)


def timed_run(folder):
    started = time.monotonic()
    run = Run(folder)
    return run, time.monotonic() - started


class CommitCase(Case):
    def assert_outcome(self, run, expected):
        """The run's lines and status, and the folder it leaves: the new
        IMAGE alone, or the old image kept."""
        self.assert_run(run, *expected)
        if expected is SUCCEEDS:
            self.assertEqual(self.get("BIOSRom.bin"), IMAGE)
            self.assert_folder_holds("BIOSRom.bin")
        else:
            self.assert_unchanged(OLD_IMAGE)


@NEEDS_HELPERS
class HeldImage(CommitCase):
    def prepare(self):
        self.new_folder()
        self.put_package(package(IMAGE))
        self.put("BIOSRom.bin", OLD_IMAGE)

    def test_replaced_once_released_or_kept_after_the_retries(self):
        # A holder that shares no writing is no protection of the image.
        for sharing, milliseconds, expected in [
            ((), 500, SUCCEEDS),
            (("reading-only",), 500, SUCCEEDS),
            ((), HELD_PAST_THE_RETRIES_MS, KEEPS_OLD_IMAGE),
        ]:
            with self.subTest(held_for_ms=milliseconds, sharing=sharing):
                self.prepare()
                with holding(self.folder, milliseconds, *sharing):
                    run, seconds = timed_run(self.folder)
                self.assert_outcome(run, expected)
                if expected is KEEPS_OLD_IMAGE:
                    # It gave up after the retries, long before the release.
                    self.assertGreaterEqual(seconds, HOLD_WAIT)
                    self.assertLess(seconds, HOLD_WAIT + 2)

    def test_no_move_is_tried_while_the_holder_keeps_the_image(self):
        # Each attempt takes the new image's delete mark off for its moment,
        # so that a kill then would leave the image behind: while a holder
        # that shares no deletion keeps BIOSRom.bin, the move waits with the
        # mark on, and the one attempt is the first. Wine's file trace, on
        # standard error, shows each attempt; it runs into the tool's lines
        # there, which the case above reads.
        self.prepare()
        with holding(self.folder, HELD_PAST_THE_RETRIES_MS):
            traced = subprocess.run(TOOL, cwd=self.folder, env=dict(os.environ, WINEDEBUG="trace+file"),
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=120, check=False)
        self.assertEqual(len(RENAME_TRACE.findall(traced.stderr)), 1, "attempts to move the image")
        self.assertEqual((traced.returncode, traced.stdout), (1, console(KEEPS_OLD_IMAGE[1])))
        self.assert_unchanged(OLD_IMAGE)

    def test_kill_while_the_move_is_retried_leaves_nothing(self):
        self.prepare()
        with holding(self.folder, HELD_PAST_THE_RETRIES_MS):
            tool = subprocess.Popen(TOOL, cwd=self.folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            wait_until(lambda: temporaries(self.folder) or tool.poll() is not None, 30)
            # Well into the retries, whose pauses grow to 160 ms.
            time.sleep(0.5)
            self.assertIsNone(tool.poll(), "the run ended before it could be killed")
            tool.send_signal(signal.SIGKILL)
            tool.wait()
        # Wine's server closes a killed process's handles as it notices.
        wait_until(lambda: not temporaries(self.folder), 5, pause=0.01)
        self.assert_unchanged(OLD_IMAGE)


def can_make_immutable():
    return os.geteuid() == 0 and shutil.which("chattr") is not None


@NEEDS_HELPERS
class ImageThatMayNotBeReplaced(Case):
    def make_immutable(self, path):
        """An image that no one may write, though its attributes say nothing
        of it: under Wine, which lets an administrator write a file whatever
        its access control entries, it stands for an entry that denies the
        right to write."""
        with open(path, "wb") as file:
            file.write(OLD_IMAGE)
        subprocess.run(["chattr", "+i", path], check=True)

    def may_be_removed(self, path):
        """Takes back what make_immutable did, so that the folder can go."""
        if can_make_immutable() and os.path.isfile(path):
            subprocess.run(["chattr", "-i", path], check=False)

    def test_fails_at_once(self):
        def make_read_only(path):
            with open(path, "wb") as file:
                file.write(OLD_IMAGE)
            os.chmod(path, 0o444)

        def is_old_read_only_image(path):
            with open(path, "rb") as file:
                return file.read() == OLD_IMAGE and stat.S_IMODE(os.stat(path).st_mode) == 0o444

        def is_old_image(path):
            with open(path, "rb") as file:
                return file.read() == OLD_IMAGE

        # Wine has a read-only file refused before the new file is made, and
        # a named pipe refused for good by the move itself.
        cases = [
            ("read-only image", make_read_only, is_old_read_only_image),
            ("named pipe", os.mkfifo, lambda path: stat.S_ISFIFO(os.stat(path).st_mode)),
        ]
        if can_make_immutable():
            cases.append(("image that may not be written", self.make_immutable, is_old_image))
        for name, make, unchanged in cases:
            with self.subTest(name):
                self.new_folder()
                self.put_package(package(IMAGE))
                make(self.path("BIOSRom.bin"))
                try:
                    run, seconds = timed_run(self.folder)
                    self.assert_run(run, *KEEPS_OLD_IMAGE)
                    self.assertLess(seconds, AT_ONCE_SECONDS)
                    self.assertTrue(unchanged(self.path("BIOSRom.bin")))
                    self.assert_folder_holds("BIOSRom.bin")
                finally:
                    self.may_be_removed(self.path("BIOSRom.bin"))


@NEEDS_HELPERS
class CtrlC(LargePackage, CommitCase):
    """Ctrl-C through the console that the tool shares with send_ctrl_c.
    Wine's default handler ends a process with status 0 after Ctrl-C, so the
    outcome is judged by the console lines and the folder."""

    def interrupt(self, delay_ms):
        """Runs the tool on a console and sends Ctrl-C `delay_ms` after its
        new image appears; answers the tool's run."""
        reports = tempfile.TemporaryDirectory(prefix="brindlecast-console-")
        self.addCleanup(reports.cleanup)
        command = WINE + [SEND_CTRL_C, str(delay_ms), windows_path(reports.name), windows_path(TOOL[-1])]
        terminal = subprocess.run(
            [SCRIPT, "-qec", shlex.join(command), "/dev/null"],
            cwd=self.folder,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            timeout=120,
            check=False,
        )
        self.assertEqual(terminal.returncode, 0, terminal.stdout)
        with open(os.path.join(reports.name, "status"), encoding="ascii") as file:
            sent, status = file.read().rsplit(None, 1)
        self.assertEqual(sent, "sent", "the run ended before Ctrl-C was sent")
        outputs = {}
        for name in ("stdout", "stderr"):
            with open(os.path.join(reports.name, name), "rb") as file:
                outputs[name] = file.read()
        return types.SimpleNamespace(status=int(status), **outputs)

    def test_before_the_commit_nothing_changes_and_after_it_the_run_completes(self):
        # (what the run is doing, whether the package is the large one, how
        # long the image is held, the delay, the outcome: None for a run
        # that Ctrl-C ended)
        for doing, large, held_ms, delay_ms, expected in [
            ("writing the image", True, None, 0, None),
            ("waiting to move the image", False, 1000, 300, SUCCEEDS),
            ("waiting in vain to move the image", False, HELD_PAST_THE_RETRIES_MS, 300, KEEPS_OLD_IMAGE),
        ]:
            with self.subTest(doing):
                self.new_folder()
                if large:
                    os.link(self.large_package, self.path("tempdir", "winflash.fd"))
                else:
                    self.put_package(package(IMAGE))
                self.put("BIOSRom.bin", OLD_IMAGE)
                with holding(self.folder, held_ms) if held_ms else contextlib.nullcontext():
                    run = self.interrupt(delay_ms)
                if expected is None:
                    self.assertNotIn(SUCCESS.encode(), run.stdout)
                    self.assert_unchanged(OLD_IMAGE)
                else:
                    self.assert_outcome(run, expected)


@NEEDS_HELPERS
class PackageStillWritten(CommitCase):
    """A package that another program still has open for writing, as an
    unpacker at work does, sharing reading or nothing at all."""

    def test_read_once_the_writer_lets_go_or_refused_after_the_wait(self):
        for sharing, milliseconds, expected in [
            ((), 1000, SUCCEEDS),
            (("exclusive",), 1000, SUCCEEDS),
            ((), HELD_PAST_THE_RETRIES_MS, NOT_READ),
            (("exclusive",), HELD_PAST_THE_RETRIES_MS, NOT_READ),
        ]:
            with self.subTest(held_for_ms=milliseconds, sharing=sharing):
                self.new_folder()
                self.put_package(package(IMAGE))
                self.put("BIOSRom.bin", OLD_IMAGE)
                with holding_for_writing(self.folder, milliseconds, *sharing):
                    run, seconds = timed_run(self.folder)
                self.assert_outcome(run, expected)
                if expected is SUCCEEDS:
                    # Not read before the writer let go.
                    self.assertGreaterEqual(seconds, milliseconds / 1000 - 0.1)
                else:
                    self.assertGreaterEqual(seconds, HOLD_WAIT)
                    self.assertLess(seconds, HOLD_WAIT + 2)


@NEEDS_HELPERS
class PackageKeptFromWriters(LargePackage, Case):
    def test_no_program_opens_the_package_for_writing_while_it_is_read(self):
        os.link(self.large_package, self.path(PACKAGE))
        with Helper(self.folder, b"ready", TRY_WRITING, PACKAGE) as writer:
            run = Run(self.folder)
            said = writer.lines_to_its_end()
        self.assert_run(run, 0, success(), [])
        self.assertEqual(said, ["kept out", "let in"])
        with open(self.path("BIOSRom.bin"), "rb") as image:
            self.assertEqual(os.fstat(image.fileno()).st_size, LARGE_IMAGE_BYTES)
            self.assertEqual(image.read(MIB), noise(MIB, 12))


@NEEDS_HELPERS
class Stamp(Case):
    """The stamp tells a change that leaves the length and the time of the
    last write as they were: a patcher that puts the date back."""

    def stamp(self, path):
        command = WINE + [PRINT_STAMP, windows_path(path)]
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, check=True)
        return [int(field) for field in done.stdout.split()]

    def test_the_change_time_is_in_the_stamp(self):
        def rewrite_and_put_the_date_back(path):
            times = os.stat(path)
            with open(path, "r+b") as file:
                file.write(b"patched")
            os.utime(path, ns=(times.st_atime_ns, times.st_mtime_ns))

        for name, change in [
            ("permissions", lambda path: os.chmod(path, 0o600)),
            ("content, dated back", rewrite_and_put_the_date_back),
        ]:
            with self.subTest(name):
                path = self.path(name)
                self.put(name, b"original")
                before = self.stamp(path)
                # A change within the clock tick of the last one could leave
                # the change time as it was.
                time.sleep(0.05)
                change(path)
                after = self.stamp(path)
                self.assertEqual(after[:2], before[:2])
                self.assertNotEqual(after[2], before[2])


@NEEDS_HELPERS
class RepeatedWrites(Case):
    def test_one_process_writes_the_image_after_each_commit(self):
        self.put("BIOSRom.bin", OLD_IMAGE)
        done = subprocess.run(
            WINE + [WRITE_IMAGES, "3"], cwd=self.folder, stdin=subprocess.DEVNULL, capture_output=True, check=False
        )
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(self.get("BIOSRom.bin"), b"image 2")
        self.assert_folder_holds("BIOSRom.bin")


if __name__ == "__main__":
    main()
