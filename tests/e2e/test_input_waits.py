#!/usr/bin/env python3
"""End-to-end cases for the input's waits on Linux, against a FUSE server
whose answers come late (late_answers_fs.py): a stamp settles only a whole
step after its answer has arrived, and the one budget of the input's waits
is wall time, which the stamps asked for between the sleeps spend too.

    test_input_waits.py [unittest options] -- TOOL-COMMAND...
"""

import os
import re
import unittest

from harness import BANNER, HOLD_WAIT, READ_FAILS, SANITIZED_BUILD, Case, Run, failure, main, noise, package, success
from mounts import FUSEPY_PYTHON, fusepy_found, mount_fuse
from processes import MIB, NATIVE_LINUX_ONLY
from rewriters import needs, needs_root, scratch_folder

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "late_answers_fs.py")
SLEEP = re.compile(r"^\d+ +(?:clock_)?nanosleep\(.*?\{tv_sec=(\d+), tv_nsec=(\d+)\}")
STAMP = re.compile(r"^\d+ +statx\(\d+, \"\", ")


@NATIVE_LINUX_ONLY
@needs("strace")
@unittest.skipUnless(fusepy_found(), "needs Debian's python3-fusepy")
@unittest.skipIf(SANITIZED_BUILD, "LeakSanitizer cannot run under ptrace")
class AnswersThatComeLate(Case):
    def traced_run(self, image, delay_ms, moving):
        """A run of root's against the package served with answers
        `delay_ms` late; answers the run and its trace of sleeps and
        stamps, one call a line."""
        needs_root(self)
        scratch = scratch_folder(self, "brindlecast-late-")
        source = os.path.join(scratch, "winflash.fd")
        with open(source, "wb") as file:
            file.write(package(image))
        mount_fuse(self, [FUSEPY_PYTHON, SERVER, source, str(delay_ms)] + (["--moving"] if moving else []),
                   self.path("tempdir"))
        trace = os.path.join(scratch, "trace")
        run = Run(self.folder, prefix=["strace", "-f", "-qq", "-e", "trace=nanosleep,clock_nanosleep,statx",
                                       "-o", trace])
        with open(trace) as file:
            lines = file.read().splitlines()
        # The mount goes before the folder it is mounted in.
        self.doCleanups()
        return run, lines

    def test_stamp_settles_a_step_after_its_answer(self):
        # Each answer takes longer on its way than the server's 64 Hz step:
        # the time it spent there settles nothing, so the run must sleep
        # after the first answer before it trusts the stamp.
        image = noise(MIB, 61)
        run, trace = self.traced_run(image, 30, moving=False)
        self.assert_run(run, 0, success(), [])
        self.assertEqual(self.get("BIOSRom.bin"), image)
        first_stamp = next(index for index, line in enumerate(trace) if STAMP.match(line))
        self.assertTrue(any(SLEEP.match(line) for line in trace[first_stamp:]),
                        "the run read the package without waiting a step after the stamp's answer came:\n"
                        + "\n".join(trace))

    def test_stamps_asked_between_the_sleeps_count_against_the_budget(self):
        # The file changes at every answer, so its stamp never settles, and
        # each answer comes 14 ms late: the run gives up once the budget's
        # wall time is spent, with each stamp asked between two sleeps
        # counted, not once it has slept that long.
        image = noise(MIB, 62)
        delay_seconds = 0.014
        run, trace = self.traced_run(image, round(delay_seconds * 1000), moving=True)
        self.assert_run(run, 1, BANNER, failure(READ_FAILS))
        sleeps = []
        stamps_since_sleep = 0
        for line in trace:
            found = SLEEP.match(line)
            if found:
                self.assertTrue(not sleeps or stamps_since_sleep > 0, "two sleeps with no stamp asked between them")
                sleeps.append(int(found.group(1)) + int(found.group(2)) / 1e9)
                stamps_since_sleep = 0
            elif STAMP.match(line):
                stamps_since_sleep += 1
        self.assertGreater(len(sleeps), 1)
        # Each stamp asked between two sleeps took the server's delay at
        # least.
        spent = sum(sleeps) + (len(sleeps) - 1) * delay_seconds
        self.assertLessEqual(spent, HOLD_WAIT + 0.001,
                             "%d sleeps of %.3f s in all, and the stamps asked between them, took longer than the "
                             "budget of %.1f s" % (len(sleeps), sum(sleeps), HOLD_WAIT))


if __name__ == "__main__":
    main()
