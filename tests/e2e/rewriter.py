#!/usr/bin/env python3
"""Rewrites the package in place with one version and then the other, until
the stop file appears; the ready file appears once it has rewritten the
package for the first time. Between two rewrites it stops while the hold
file is there, and says so by making the held file (the hold file's name
with ".held"), which it removes as it goes on. Its modes:

  held      opened once, rewritten piece by piece, and dated far in the
            future after each piece; never stops for the hold file;
  one-call  opened, rewritten whole in one write call, closed, then a quiet
            time of QUIET seconds;
  patch     opened, its first and last 64 KiB rewritten, closed, and dated
            far in the future again, as a patcher that keeps the unpacker's
            dates; then a pause of 2 ms.

    rewriter.py PACKAGE STOP-FILE READY-FILE HOLD-FILE MODE OTHER-VERSION QUIET

PACKAGE holds the first version, OTHER-VERSION the second.
"""

import os
import sys
import time

# 2040-01-01, as an unpacker may date the files it writes.
FUTURE = 2208988800
# The length of each of the two pieces that the patcher writes.
PATCH = 64 * 1024
# The pieces in which the held writer rewrites the package.
PIECE = 1 << 20
PATCH_PAUSE_SECONDS = 0.002
HELD_POLL_SECONDS = 0.001


class Rewriter:
    def __init__(self, path, stop, ready, hold, other, quiet):
        self.path, self.stop, self.ready, self.hold = path, stop, ready, hold
        self.quiet = quiet
        with open(path, "rb") as file:
            self.versions = [file.read()]
        with open(other, "rb") as file:
            self.versions.append(file.read())
        self.turn = 0

    def stopped(self):
        return os.path.exists(self.stop)

    def next_version(self):
        self.turn ^= 1
        return self.versions[self.turn]

    def announce(self):
        if not os.path.exists(self.ready):
            open(self.ready, "wb").close()

    def stop_while_held(self):
        if not os.path.exists(self.hold):
            return
        held = self.hold + ".held"
        open(held, "wb").close()
        while os.path.exists(self.hold) and not self.stopped():
            time.sleep(HELD_POLL_SECONDS)
        os.remove(held)

    def held(self):
        with open(self.path, "r+b") as file:
            while not self.stopped():
                version = self.next_version()
                for offset in range(0, len(version), PIECE):
                    file.seek(offset)
                    file.write(version[offset : offset + PIECE])
                    file.flush()
                    os.utime(self.path, (FUTURE, FUTURE))
                self.announce()

    def one_call(self):
        while not self.stopped():
            descriptor = os.open(self.path, os.O_WRONLY)
            os.write(descriptor, self.next_version())
            os.close(descriptor)
            self.announce()
            time.sleep(self.quiet)
            self.stop_while_held()

    def patch(self):
        while not self.stopped():
            version = self.next_version()
            with open(self.path, "r+b") as file:
                for offset in (0, len(version) - PATCH):
                    file.seek(offset)
                    file.write(version[offset : offset + PATCH])
                    file.flush()
            os.utime(self.path, (FUTURE, FUTURE))
            self.announce()
            time.sleep(PATCH_PAUSE_SECONDS)
            self.stop_while_held()


def main():
    path, stop, ready, hold, mode, other, quiet = sys.argv[1:]
    rewriter = Rewriter(path, stop, ready, hold, other, float(quiet))
    {"held": rewriter.held, "one-call": rewriter.one_call, "patch": rewriter.patch}[mode]()


if __name__ == "__main__":
    main()
