#!/usr/bin/env python3
"""Takes a write lease on the package and holds it until the kernel asks for
it back, then for HOLD seconds more (forever for a negative HOLD); prints
"held" once the lease is taken. Given "then-write", it opens the package for
writing as it lets go of the lease, as an unpacker that comes next, and
keeps it open until it is ended.

    lease_holder.py PACKAGE HOLD [then-write]
"""

import fcntl
import os
import signal
import sys
import time

POLL_SECONDS = 0.005


def main():
    path, hold = sys.argv[1], float(sys.argv[2])
    then_write = sys.argv[3:] == ["then-write"]
    asked = []
    signal.signal(signal.SIGIO, lambda number, frame: asked.append(time.monotonic()))
    descriptor = os.open(path, os.O_RDONLY)
    fcntl.fcntl(descriptor, fcntl.F_SETLEASE, fcntl.F_WRLCK)
    print("held", flush=True)
    while not asked or hold < 0 or time.monotonic() < asked[0] + hold:
        time.sleep(POLL_SECONDS)
    fcntl.fcntl(descriptor, fcntl.F_SETLEASE, fcntl.F_UNLCK)
    os.close(descriptor)
    if then_write:
        os.open(path, os.O_WRONLY)
        while True:
            time.sleep(POLL_SECONDS)


if __name__ == "__main__":
    main()
