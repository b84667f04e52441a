#!/usr/bin/python3
"""A FUSE file system of one file, winflash.fd, whose attributes come late,
as from a slow file server: each answer about the file waits DELAY
milliseconds after it is made. Its times are stamped as a 64 Hz clock
would, Windows' timer; with --moving, the file changes at every answer, as
under a writer that never stops, and each answer carries the stamp of the
tick it is made in.

    late_answers_fs.py PACKAGE DELAY [--moving] -f MOUNT-POINT

Debian's python3-fusepy serves it, run by the system's Python.
"""

import errno
import stat
import sys
import time

import fusepy

# Windows' timer, in nanoseconds.
TICK_NS = 15_625_000
HUNDREDTH_NS = 10_000_000


def tick_of(nanoseconds):
    """The 64 Hz tick that `nanoseconds` falls in; one that falls on a whole
    hundredth, one tick in 16, is taken for the next: the tool takes such a
    stamp for a coarser file system's, and waits its longer step, which
    would settle the stamp for a wrong reason."""
    stamp = nanoseconds - nanoseconds % TICK_NS
    return stamp + TICK_NS if stamp % HUNDREDTH_NS == 0 else stamp


class LateAnswers(fusepy.Operations):
    use_ns = True

    def __init__(self, content, delay_seconds, moving):
        self.content = content
        self.delay_seconds = delay_seconds
        self.moving = moving
        self.stamp_ns = tick_of(time.time_ns())

    def getattr(self, path, fh=None):
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2}
        if path != "/winflash.fd":
            raise fusepy.FuseOSError(errno.ENOENT)
        if self.moving:
            self.stamp_ns = tick_of(time.time_ns())
        answer = {"st_mode": stat.S_IFREG | 0o644, "st_nlink": 1, "st_size": len(self.content),
                  "st_mtime": self.stamp_ns, "st_ctime": self.stamp_ns, "st_atime": self.stamp_ns}
        time.sleep(self.delay_seconds)
        return answer

    def readdir(self, path, fh):
        return [".", "..", "winflash.fd"]

    def read(self, path, size, offset, fh):
        return self.content[offset : offset + size]


def main():
    arguments = sys.argv[1:]
    moving = "--moving" in arguments
    if moving:
        arguments.remove("--moving")
    if len(arguments) != 4 or arguments[2] != "-f":
        sys.exit(__doc__.split("\n\n")[1])
    with open(arguments[0], "rb") as file:
        content = file.read()
    # The kernel keeps no attributes: each stamp is asked of this server.
    fusepy.FUSE(LateAnswers(content, int(arguments[1]) / 1000, moving), arguments[3], foreground=True, ro=True,
                attr_timeout=0, entry_timeout=0)


if __name__ == "__main__":
    main()
