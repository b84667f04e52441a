#!/usr/bin/env python3
"""End-to-end cases for the calls of a run that fail: libfiu, preloaded into
the tool, fails one call at a time with EIO, and then each of them at
random. Status 0 means BIOSRom.bin holds exactly the image; status 1 means
the folder is as it was, but for a failed sync or close after the move,
which keeps the new image.

    test_injected_faults.py [unittest options] -- TOOL-COMMAND...
"""

import shutil
import unittest

from harness import (
    BANNER,
    OLD_IMAGE,
    OPEN_FAILS,
    PLACE_FAILS,
    PRELOADABLE,
    READ_FAILS,
    START,
    SUCCESS,
    WRITE_FAILS,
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
from processes import LINUX_ONLY, MIB

# More than one of the pieces the image is written in.
FAULT_IMAGE = noise(9 * MIB + 123, 11)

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
            self.assert_run(run, 0, success(), [])
        else:
            stdout = [] if stderr in (OPEN_FAILS, READ_FAILS) else report(START, "$")
            self.assert_run(run, 1, BANNER + stdout, failure(stderr))
        if holds == "new":
            self.assert_image(FAULT_IMAGE)
        else:
            self.assert_unchanged(previous)

    def test_each_failing_call(self):
        for point, stderr, holds in FAULTS:
            for previous in (None, OLD_IMAGE):
                with self.subTest(point, previous_image=previous is not None):
                    self.check_fault(point, stderr, holds, previous)

    def test_random_failures_either_complete_or_change_nothing(self):
        image = noise(MIB, 13)
        failures = [console(failure(lines)) for lines in SWEEP_FAILURES]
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
                    self.assertEqual(run.stdout, console(success()))
                    self.assertEqual(run.stderr, b"")
                    self.assert_image(image)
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


if __name__ == "__main__":
    main()
