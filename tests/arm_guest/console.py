"""A guest's run under qemu, read on its serial console: the guest's exit
status does not pass through qemu, so what the guest says there is all
that counts. A guest that hangs, or whose kernel panics, is over when its
time is up or qemu ends, with only the lines that it printed."""

import collections
import os
import select
import signal
import subprocess
import time

# The console's lines kept to show how a guest that said nothing more ended.
LAST_LINES = 40


class Console:
    """What the guest printed: every line, echoed as it came when asked."""

    def __init__(self, echo):
        self.lines = []
        self.echo = echo

    def add(self, line):
        self.lines.append(line)
        if self.echo:
            print(line, flush=True)

    def tagged(self, tag):
        """The rest of each line that starts with "@@TAG"."""
        prefix = "@@" + tag
        return [line[len(prefix) :].strip() for line in self.lines if line.startswith(prefix)]

    def last_lines(self):
        return "\n".join(collections.deque(self.lines, LAST_LINES))


def boot(command, seconds, end_tag, echo=False):
    """Runs qemu's command until the guest prints a line that starts with
    "@@END_TAG" (then it is let power off), until qemu ends, or for
    `seconds` at most; answers the console and whether the tag came."""
    console = Console(echo)
    started = time.monotonic()
    qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True)
    pending = b""
    ended = False
    try:
        while not ended and time.monotonic() - started < seconds:
            ready, _, _ = select.select([qemu.stdout], [], [], 1.0)
            if not ready:
                continue
            chunk = os.read(qemu.stdout.fileno(), 65536)
            if not chunk:
                break
            pending += chunk
            *complete, pending = pending.split(b"\n")
            for raw in complete:
                line = raw.decode(errors="replace").rstrip("\r")
                console.add(line)
                ended = ended or line.startswith("@@" + end_tag)
    finally:
        if pending:
            console.add(pending.decode(errors="replace"))
        stop(qemu, grace=30 if ended else 0)
    return console, ended


def stop(qemu, grace):
    """Lets qemu end by itself for `grace` seconds, as the guest powers off,
    then kills its process group."""
    try:
        qemu.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        os.killpg(qemu.pid, signal.SIGKILL)
        qemu.wait()
    qemu.stdout.close()
