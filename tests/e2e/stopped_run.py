"""A run of the tool that stops at chosen calls on its package, so that a
case writes the package at a point of the run it picks, not at a moment it
hopes for.

strace sends the run SIGSTOP at the first call of each kind named that
touches the package. The call is made, and the run stops as it returns; it
goes on when the case sends SIGCONT. strace writes each stop to its trace as
it happens, which is how the case sees that the run got there.
"""

import contextlib
import os
import pwd
import signal
import subprocess

from harness import TOOL
from polling import wait_until
from processes import NOBODY

# How strace marks a stop in its trace: the process, then the stop.
STOP_MARK = "--- stopped by SIGSTOP ---"


class StoppedRun:
    """The run of the tool in `folder` under strace, as root or as nobody,
    that stops as the first call of each of `calls` on the package returns.
    The trace goes in `scratch`, where the other user need not write."""

    def __init__(self, folder, scratch, calls, other_user):
        package = os.path.realpath(os.path.join(folder, "tempdir", "winflash.fd"))
        self.trace = os.path.join(scratch, "stops")
        command = ["strace", "-f", "-qq", "-o", self.trace, "-P", package, "-e", "trace=" + ",".join(calls)]
        for call in calls:
            command += ["-e", "inject=%s:signal=SIGSTOP:when=1" % call]
        if other_user:
            command += ["-u", pwd.getpwuid(NOBODY).pw_name]
        # A session of its own: the kernel sends SIGHUP, then SIGCONT, to
        # every process of a group that holds a stopped one when the group
        # is orphaned, which the exit of any process of the tests' own
        # group can do once the shell that started them has gone. Here the
        # group is strace's and the tool's alone, orphaned from the start.
        self.process = subprocess.Popen(command + TOOL, cwd=folder, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.stops_seen = 0
        self.tool = None

    def stops(self):
        """The processes that have stopped so far, in order."""
        try:
            with open(self.trace) as file:
                return [int(line.split()[0]) for line in file if STOP_MARK in line]
        except FileNotFoundError:
            return []

    def reached_next_stop(self):
        """Waits until the run stops again or ends; answers whether it
        stopped."""
        wanted = self.stops_seen + 1
        wait_until(lambda: len(self.stops()) >= wanted or self.process.poll() is not None, 120)
        stops = self.stops()
        if len(stops) < wanted:
            return False
        self.stops_seen = wanted
        self.tool = stops[wanted - 1]
        return True

    def go_on(self):
        os.kill(self.tool, signal.SIGCONT)

    def finish(self):
        """Waits for the run's end; answers its status, standard output and
        standard error."""
        stdout, stderr = self.process.communicate(timeout=120)
        return self.process.returncode, stdout, stderr

    def end(self):
        """Ends a run that a failed case leaves stopped: the tool first,
        while strace, its parent, still holds its process ID, then strace."""
        if self.process.poll() is None:
            if self.tool is not None:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(self.tool, signal.SIGKILL)
            self.process.kill()
            self.process.communicate()
