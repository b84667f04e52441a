#!/usr/bin/env python3
"""The end-to-end tests' temporary folder, made before the first test and
checked after the last: each test runs with TMPDIR set to it, so that a
mount under it, a loop device serving an image in it, or a process that
still has it as its TMPDIR is something a test left behind on this
machine's own namespace.

    leftovers.py make FOLDER
    leftovers.py check FOLDER

`make` makes FOLDER afresh, as open as /tmp is, after it has ended and
detached, with a warning, what an earlier run that never got to its check
left there. `check` fails, naming each, if anything is left;
it then ends those processes and detaches those mounts, so that the next
run starts clean, and removes FOLDER.
"""

import os
import shutil
import signal
import subprocess
import sys

from mounts import loop_backing_file, mounts, other_namespaces
from polling import wait_until

# A test's processes may still be exiting as the last test ends, and those
# that are ended here take a moment to go.
SETTLE_SECONDS = 5
POLL_SECONDS = 0.1


def within(path, folder):
    return path == folder or path.startswith(folder + os.sep)


def mounts_under(folder):
    return sorted({point for point, _ in mounts() if within(point, folder)}, reverse=True)


def loop_devices_under(folder):
    """The loop devices that serve an image in `folder`, less those that
    another mount namespace still has mounted: the kernel frees those once
    that namespace lets go, which a test cannot make it do."""
    elsewhere = mounted_in_other_namespaces()
    return [device for device in loop_devices_serving(folder) if device not in elsewhere]


def loop_devices_serving(folder):
    found = []
    for device in sorted(os.listdir("/sys/block")):
        backing = loop_backing_file(device) if device.startswith("loop") else None
        if backing and within(backing, folder):
            found.append("/dev/" + device)
    return found


def mounted_in_other_namespaces():
    """The sources of the mounts that other mount namespaces hold."""
    return {source for _, found in other_namespaces() for _, source in found}


def processes_under(folder):
    """The processes, but this one, whose TMPDIR is `folder`: each of the
    tests' processes inherits it."""
    mark = ("TMPDIR=" + folder).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as file:
                if mark not in file.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % entry, "rb") as file:
                found.append((int(entry), file.read().replace(b"\0", b" ").decode(errors="replace").strip()))
        except OSError:
            pass
    return found


def left_behind(folder):
    return processes_under(folder), mounts_under(folder), loop_devices_under(folder)


def clean_up(folder):
    for pid, _ in processes_under(folder):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    wait_until(lambda: not processes_under(folder), SETTLE_SECONDS, POLL_SECONDS)
    for point in mounts_under(folder):
        subprocess.run(["umount", "-l", point], stderr=subprocess.DEVNULL, check=False)
    for device in loop_devices_under(folder):
        subprocess.run(["losetup", "-d", device], stderr=subprocess.DEVNULL, check=False)


def report(processes, mounted, devices):
    for pid, command in processes:
        print("process %d left running: %s" % (pid, command))
    for point in mounted:
        print("left mounted: %s" % point)
    for device in devices:
        print("loop device left attached: %s" % device)


def make(folder):
    # What an earlier run that was ended before its check left is not this
    # run's doing: it is named, and taken away.
    earlier = left_behind(folder)
    if any(earlier):
        print("warning: an earlier run left these behind, which are ended and detached now:")
        report(*earlier)
        clean_up(folder)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    # As /tmp: anyone may make a folder here, the other user's runs too.
    os.chmod(folder, 0o1777)


def check(folder):
    wait_until(lambda: not any(left_behind(folder)), SETTLE_SECONDS, POLL_SECONDS)
    processes, mounted, devices = left_behind(folder)
    report(processes, mounted, devices)
    for device in set(loop_devices_serving(folder)) - set(devices):
        print("warning: %s is still mounted in another mount namespace, and is freed when that lets go" % device)
    if processes or mounted or devices:
        clean_up(folder)
        sys.exit("the tests left these behind; they are ended and detached now")
    shutil.rmtree(folder)


def main():
    action, folder = sys.argv[1:3]
    folder = os.path.realpath(folder)
    {"make": make, "check": check}[action](folder)


if __name__ == "__main__":
    main()
