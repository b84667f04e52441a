#!/usr/bin/env python3
"""End-to-end cases for the moments around the commit point, made to happen
on purpose: strace delays, fails or signals one system call of the run, and
a run short of descriptors cannot open what it needs for the commit. Before
the commit point a failure or a signal leaves the folder as it was; from it
on, nothing but SIGKILL ends the run.

    test_commit_window.py [unittest options] -- TOOL-COMMAND...
"""

import glob
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import (
    BANNER,
    OLD_IMAGE,
    PLACE_FAILS,
    SANITIZED_BUILD,
    START,
    SUCCESS,
    TOOL,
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
from polling import wait_until
from processes import MIB, NATIVE_LINUX_ONLY, tool_process, with_default_actions

# How long strace holds the rename back, in microseconds.
RENAME_DELAY_US = 1_500_000
# The C library names the rename and the link by any of these calls.
RENAMES = "rename,renameat,renameat2"
LINKS = "link,linkat"
# What a file system answers a sync that it does not offer.
UNSUPPORTED = ("EINVAL", "EOPNOTSUPP")
ENOUGH_TIME = 60
# The run's calls on files and descriptors, stamps and leases among them, at
# each of which a signal is sent in turn. Those marked "?" exist on some
# processors only, and are passed over where they do not.
FILE_CALLS = (
    "openat,read,write,close,fcntl,?fcntl64,statx,?fstat,?fstat64,?newfstatat,?fstatat64,fstatfs,?fstatfs64,"
    "?access,faccessat,?faccessat2,fchmod,fchown,?sync_file_range,fdatasync,fsync,"
    "?link,linkat,?rename,renameat,?renameat2,?unlink,unlinkat"
)
# One call as strace writes it: the process, the call's name and its arguments.
TRACED_CALL = re.compile(r"^\d+ +(\w+)\((.*)\) += ")
# The signals sent in turn at the calls.
FORCED_SIGNALS = (signal.SIGTERM, signal.SIGINT)
# The image's final name, as strace quotes it.
FINAL_NAME = '"BIOSRom.bin"'
# What a run signalled at a call must do.
ENDS = "ends by the signal"
COMPLETES = "completes"
EITHER = "ends by the signal or completes"


def strace(*injections, path=None, output=os.devnull, calls=None):
    """A prefix that runs the tool under strace with each injection, and
    prints nothing of its own; given a `path`, only the calls on that file
    are injected. The `calls` traced, all of them by default, go to
    `output`."""
    prefix = ["strace", "-f", "-qq", "-o", output]
    if calls is not None:
        prefix += ["-e", "trace=" + calls]
    if path is not None:
        prefix += ["-P", path]
    for injection in injections:
        prefix += ["-e", "inject=" + injection]
    return prefix


def numbered(calls):
    """Each call's name and its occurrence among the calls of that name,
    counted from 1, as strace's "when" counts them."""
    seen = {}
    for name, _ in calls:
        seen[name] = seen.get(name, 0) + 1
        yield name, seen[name]


def is_image_move(call):
    name, arguments = call
    return name in RENAMES.split(",") and FINAL_NAME in arguments


@NATIVE_LINUX_ONLY
@unittest.skipIf(shutil.which("strace") is None, "needs strace (Debian strace)")
@unittest.skipIf(SANITIZED_BUILD, "LeakSanitizer cannot run under ptrace, and needs descriptors of its own")
class CommitWindow(Case):
    def setUp(self):
        super().setUp()
        self.image = noise(2 * MIB, 31)
        self.put_package(package(self.image))
        self.put("BIOSRom.bin", OLD_IMAGE)

    def assert_new_image(self, run):
        self.assert_run(run, 0, success(), [])
        self.assert_image(self.image)

    def check_outcome(self, run, signal_number):
        """What holds at every moment: the new image, or the signal's end with
        the folder as it was."""
        self.assertIn(run.status, (0, -signal_number))
        if run.status == 0:
            self.assert_new_image(run)
        else:
            self.assertNotIn(SUCCESS.encode(), run.stdout)
            self.assert_unchanged(OLD_IMAGE)

    def traced_run(self, calls, *injections):
        """A run under strace with the injections, and the (name, arguments)
        of each of the `calls` that it made."""
        with tempfile.TemporaryDirectory(prefix="brindlecast-trace-") as folder:
            trace = os.path.join(folder, "calls")
            run = Run(self.folder, setup_child=with_default_actions(), prefix=strace(*injections, output=trace, calls=calls))
            with open(trace) as lines:
                return run, [found.groups() for found in map(TRACED_CALL.match, lines) if found]

    def commit_sides(self, calls):
        """What a signal at each call must do: up to the image's last sync
        before its move the run ends by it; from the link of the unnamed
        image, or from the move of a named one, it comes too late. The calls
        in between take hold of the previous image, and may go either way."""
        moves = [index for index, call in enumerate(calls) if is_image_move(call)]
        self.assertEqual(len(moves), 1, "the image is moved over its final name once")
        before_move = [name for name, _ in calls[: moves[0]]]
        self.assertIn("fdatasync", before_move, "the image is synced before its move")
        last_sync = len(before_move) - 1 - before_move[::-1].index("fdatasync")
        links = [index for index, name in enumerate(before_move) if name in LINKS.split(",")]
        committed = links[-1] if links else moves[0]
        self.assertLess(last_sync, committed)
        return [ENDS if index <= last_sync else COMPLETES if index >= committed else EITHER
                for index in range(len(calls))]

    def test_signal_during_the_move_comes_too_late(self):
        # The image is linked in under its temporary name just before the
        # rename, which strace holds back while the signal is sent.
        for signal_number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, 32, 33, signal.SIGRTMAX):
            with self.subTest(signal=signal_number):
                self.put("BIOSRom.bin", OLD_IMAGE)
                child = subprocess.Popen(
                    strace("%s:delay_enter=%d" % (RENAMES, RENAME_DELAY_US)) + TOOL,
                    cwd=self.folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    preexec_fn=with_default_actions(),
                )
                wait_until(lambda: glob.glob(self.path("BIOSRom.bin.*.tmp")), ENOUGH_TIME, pause=0.005)
                tool = tool_process(child.pid)
                self.assertIsNotNone(tool, "the run ended before its move")
                os.kill(tool, signal_number)
                stdout, stderr = child.communicate(timeout=ENOUGH_TIME)
                self.assertEqual((child.returncode, stdout, stderr), (0, console(success()), b""))
                self.assert_image(self.image)

    def test_signal_at_each_file_call(self):
        # strace sends the signal as the call starts, and the run takes it as
        # the call returns, unless it has blocked every signal by then. A
        # first run lets the package's stamp settle, so that the runs after
        # it make the calls that the traced one made.
        self.assert_new_image(Run(self.folder))
        run, calls = self.traced_run(FILE_CALLS)
        self.assert_new_image(run)
        for index, ((name, occurrence), side) in enumerate(zip(numbered(calls), self.commit_sides(calls))):
            signal_number = FORCED_SIGNALS[index % len(FORCED_SIGNALS)]
            signal_name = signal.Signals(signal_number).name
            with self.subTest(call=name, occurrence=occurrence, signal=signal_name, expected=side):
                self.put("BIOSRom.bin", OLD_IMAGE)
                run, made = self.traced_run(name, "%s:signal=%s:when=%d" % (name, signal_name, occurrence))
                self.check_outcome(run, signal_number)
                if len(made) < occurrence:
                    # Where a lease does not keep every writer out (overlayfs,
                    # FUSE), the run waits for the package's stamp to settle,
                    # and reads it as often as the clock has it: no signal.
                    self.skipTest("the run made fewer calls of %s than the traced one" % name)
                if side != EITHER:
                    self.assertEqual(run.status, -signal_number if side == ENDS else 0)

    def test_failed_link_leaves_the_folder_as_it_was(self):
        run = Run(self.folder, prefix=strace("%s:error=ENOSPC" % LINKS))
        self.assert_run(run, 1, BANNER + report(START, "$"), PLACE_FAILS)
        self.assert_unchanged(OLD_IMAGE)

    def test_image_sync_that_the_file_system_does_not_offer(self):
        # EINVAL or EOPNOTSUPP (ENOTSUP on Linux) from the image's sync means
        # that the file system cannot put it on the device. The image is
        # synced with fdatasync before the move: the run fails there, and
        # leaves the folder as it was.
        for calls in ("fdatasync", "fdatasync,fsync"):
            for error in UNSUPPORTED:
                with self.subTest(calls, error=error):
                    self.put("BIOSRom.bin", OLD_IMAGE)
                    run = Run(self.folder, prefix=strace("%s:error=%s" % (calls, error)))
                    self.assert_run(run, 1, BANNER + report(START, "$"), WRITE_FAILS)
                    self.assert_unchanged(OLD_IMAGE)

    def test_image_sync_after_the_move_fails(self):
        # Past the commit point the new image has its name, under which it is
        # synced again, before the folder; a sync that fails there is
        # reported, and nothing can be undone. The first fsync is the image's:
        # an unnamed image keeps its first name on its descriptor, which
        # strace cannot pick out by path.
        for error in UNSUPPORTED:
            with self.subTest(error=error):
                self.put("BIOSRom.bin", OLD_IMAGE)
                run = Run(self.folder, prefix=strace("fsync:error=%s:when=1" % error))
                self.assert_run(run, 1, BANNER + report(START, "$"), WRITE_FAILS)
                self.assert_image(self.image)

    def test_folder_sync_that_the_file_system_does_not_offer(self):
        # The image is synced again under its final name, then the folder:
        # some file systems cannot sync a folder, which costs nothing.
        for error in UNSUPPORTED:
            with self.subTest(error=error):
                self.put("BIOSRom.bin", OLD_IMAGE)
                folder_only = strace("fsync:error=" + error, path=os.path.realpath(self.folder))
                self.assert_new_image(Run(self.folder, prefix=folder_only))

    def test_failed_cleanup_is_the_only_thing_left(self):
        # The rename fails, and so does the removal of the linked-in
        # temporary: the run still fails with its one message, and what it
        # leaves is the complete new image under the temporary name.
        run = Run(self.folder, prefix=strace("%s:error=EIO" % RENAMES, "unlink,unlinkat:error=EIO"))
        self.assert_run(run, 1, BANNER + report(START, "$"), PLACE_FAILS)
        self.assertEqual(self.get("BIOSRom.bin"), OLD_IMAGE)
        left = [name for name in os.listdir(self.folder) if name not in ("tempdir", "BIOSRom.bin")]
        self.assertEqual(len(left), 1, left)
        self.assertRegex(left[0], r"^BIOSRom\.bin\.\d+-0\.tmp$")
        self.assertEqual(self.get(left[0]), self.image)

    def test_no_descriptor_left_for_the_folder(self):
        # Four descriptors leave one for the image, and none for the folder
        # or for holding the previous image: both are opened before the
        # commit point, so the run fails before anything is moved.
        for limit, what in ((4, "the folder"), (5, "the previous image")):
            with self.subTest(what):
                run = Run(self.folder, setup_child=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
                self.assert_run(run, 1, BANNER + report(START, "$"), PLACE_FAILS)
                self.assert_unchanged(OLD_IMAGE)


if __name__ == "__main__":
    main()
