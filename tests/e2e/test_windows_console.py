#!/usr/bin/env python3
"""End-to-end cases for the Windows build's commit, under Wine: an image that
another program holds open, a kill while the move waits for it, an image that
may not be replaced, and Ctrl-C on a real console.

    test_windows_console.py [unittest options] -- WINE TOOL.exe

Two small Windows programs take part, named by BRINDLECAST_HOLD_FILE and
BRINDLECAST_SEND_CTRL_C; BRINDLECAST_SCRIPT names script(1), which runs Wine
on a terminal of its own: without one the tool has no console for Ctrl-C to
reach.
"""

import contextlib
import os
import shlex
import signal
import stat
import subprocess
import tempfile
import time
import types
import unittest

from harness import BANNER, OLD_IMAGE, SUCCESS, TOOL, WINDOWS_BUILD, Case, Run, main, noise, package, report
from test_durability import PLACE_FAILS, LargePackage

HOLD_FILE = os.environ.get("BRINDLECAST_HOLD_FILE")
SEND_CTRL_C = os.environ.get("BRINDLECAST_SEND_CTRL_C")
SCRIPT = os.environ.get("BRINDLECAST_SCRIPT")
WINE = TOOL[:-1]

IMAGE = noise(64 << 10, 21)
SUCCEEDS = (0, BANNER + report(7, "$") + [SUCCESS], [])
KEEPS_OLD_IMAGE = (1, BANNER + report(7, "$"), PLACE_FAILS)
# The move is tried for 2.5 s; a refusal that lasts fails well before that.
RETRY_SECONDS = 2.5
AT_ONCE_SECONDS = 2.0
HELD_PAST_THE_RETRIES_MS = 5000

NEEDS_HELPERS = unittest.skipUnless(
    WINDOWS_BUILD and HOLD_FILE and SEND_CTRL_C and SCRIPT,
    "needs the Windows build, its test programs and script(1), as the windows preset sets them",
)


def windows_path(path):
    """The path under Wine's drive Z:, which is the Unix root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def temporaries(folder):
    return [name for name in os.listdir(folder) if name.endswith(".tmp")]


class Holding:
    """BIOSRom.bin held open by another program, without sharing the right to
    delete it, until `milliseconds` after the tool's new image appears."""

    def __init__(self, folder, milliseconds):
        self.holder = subprocess.Popen(
            WINE + [HOLD_FILE, "BIOSRom.bin", str(milliseconds)],
            cwd=folder,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
        )

    def __enter__(self):
        if self.holder.stdout.readline().strip() != b"held":
            self.holder.kill()
            raise AssertionError("the holder could not open BIOSRom.bin")
        return self

    def __exit__(self, *_):
        self.holder.kill()
        self.holder.communicate()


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
        for milliseconds, expected in [(500, SUCCEEDS), (HELD_PAST_THE_RETRIES_MS, KEEPS_OLD_IMAGE)]:
            with self.subTest(held_for_ms=milliseconds):
                self.prepare()
                with Holding(self.folder, milliseconds):
                    run, seconds = timed_run(self.folder)
                self.assert_outcome(run, expected)
                if expected is KEEPS_OLD_IMAGE:
                    # It gave up after the retries, long before the release.
                    self.assertGreaterEqual(seconds, RETRY_SECONDS)
                    self.assertLess(seconds, RETRY_SECONDS + 2)

    def test_kill_while_the_move_is_retried_leaves_nothing(self):
        self.prepare()
        with Holding(self.folder, HELD_PAST_THE_RETRIES_MS):
            tool = subprocess.Popen(TOOL, cwd=self.folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 30
            while not temporaries(self.folder) and tool.poll() is None and time.monotonic() < deadline:
                time.sleep(0.001)
            # Well into the retries, whose pauses grow to 1.2 s.
            time.sleep(0.5)
            self.assertIsNone(tool.poll(), "the run ended before it could be killed")
            tool.send_signal(signal.SIGKILL)
            tool.wait()
        # Wine's server closes a killed process's handles as it notices.
        deadline = time.monotonic() + 5
        while temporaries(self.folder) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assert_unchanged(OLD_IMAGE)


@NEEDS_HELPERS
class ImageThatMayNotBeReplaced(Case):
    def test_fails_at_once(self):
        def make_read_only(path):
            with open(path, "wb") as file:
                file.write(OLD_IMAGE)
            os.chmod(path, 0o444)

        def is_old_read_only_image(path):
            with open(path, "rb") as file:
                return file.read() == OLD_IMAGE and stat.S_IMODE(os.stat(path).st_mode) == 0o444

        # Wine has a read-only file refused before the new file is made, and
        # a named pipe refused for good by the move itself.
        for name, make, unchanged in [
            ("read-only image", make_read_only, is_old_read_only_image),
            ("named pipe", os.mkfifo, lambda path: stat.S_ISFIFO(os.stat(path).st_mode)),
        ]:
            with self.subTest(name):
                self.new_folder()
                self.put_package(package(IMAGE))
                make(self.path("BIOSRom.bin"))
                run, seconds = timed_run(self.folder)
                self.assert_run(run, *KEEPS_OLD_IMAGE)
                self.assertLess(seconds, AT_ONCE_SECONDS)
                self.assertTrue(unchanged(self.path("BIOSRom.bin")))
                self.assert_folder_holds("BIOSRom.bin")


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
                with Holding(self.folder, held_ms) if held_ms else contextlib.nullcontext():
                    run = self.interrupt(delay_ms)
                if expected is None:
                    self.assertNotIn(SUCCESS.encode(), run.stdout)
                    self.assert_unchanged(OLD_IMAGE)
                else:
                    self.assert_outcome(run, expected)


if __name__ == "__main__":
    main()
