"""Processes that the end-to-end cases start, find, interrupt and run as
another user, and the large package that keeps a run busy long enough."""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import END_TAG, START_TAG, TOOL, WINDOWS_BUILD, noise
from polling import wait_until

MIB = 1 << 20
# Large enough that the write lasts while a signal is sent.
LARGE_IMAGE_BYTES = 128 * MIB
# An emulator such as qemu-user keeps the real-time signals for itself.
EMULATED = len(TOOL) > 1

# The signals that a background job of a shell without job control, or a run
# under nohup, starts with ignored and hands on to its children, and that a
# run which starts with one ignored keeps ignored.
INHERITED_IGNORED = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT)

LINUX_ONLY = unittest.skipIf(WINDOWS_BUILD or not os.path.isdir("/proc/self/fd"), "needs a native Linux build")
NATIVE_LINUX_ONLY = unittest.skipIf(
    WINDOWS_BUILD or EMULATED or not os.path.isdir("/proc/self/fd"), "needs a Linux build run natively"
)
# Why the FAT cases through FUSE skip on an Arm machine, where Debian has no
# fusefat to install.
NEEDS_FUSEFAT = "needs fusefat (Debian fusefat, built for amd64 and i386 only)"


class LargePackage:
    """Mixed into a case class whose cases share one package with a
    LARGE_IMAGE_BYTES image, written once for the class."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls._packages = tempfile.TemporaryDirectory(prefix="brindlecast-large-")
        block = noise(MIB, 12)
        cls.large_package = os.path.join(cls._packages.name, "large.fd")
        with open(cls.large_package, "wb") as file:
            file.write(b"lead-in" + START_TAG + b"head....")
            for _ in range(LARGE_IMAGE_BYTES // MIB):
                file.write(block)
            file.write(b"tail...." + END_TAG + b"rest")

    @classmethod
    def tearDownClass(cls):
        cls._packages.cleanup()
        super().tearDownClass()


# Runs the tool in a mount namespace of its own with /proc unmounted, as in a
# container or a chroot without it: the image then has a name from the start.
WITHOUT_PROC = ["unshare", "--mount", "--fork", "sh", "-c", 'umount -l /proc && exec "$@"', "sh"]


def can_unmount_proc():
    return shutil.which("unshare") is not None and os.geteuid() == 0


def tool_process(pid):
    """The process, `pid` or one of its descendants, that runs the tool, or
    None while there is none yet."""
    tool = os.path.realpath(TOOL[0])
    pending = [pid]
    while pending:
        current = pending.pop()
        try:
            if os.path.realpath("/proc/%d/exe" % current) == tool:
                return current
            with open("/proc/%d/task/%d/children" % (current, current)) as children:
                pending += [int(child) for child in children.read().split()]
        except OSError:
            pass
    return None


def holds_new_file(pid, folder, package_folder):
    """True once the process has a file open in `folder` outside
    `package_folder`: the new image, named or not."""
    fd_folder = "/proc/%d/fd" % pid
    try:
        for entry in os.listdir(fd_folder):
            target = os.readlink(os.path.join(fd_folder, entry))
            if target.startswith(folder + os.sep) and not target.startswith(package_folder):
                return True
    except FileNotFoundError:
        pass
    return False


def with_default_actions(setup_child=None):
    """A child's setup that gives INHERITED_IGNORED their default action,
    whatever the suite was started from, then runs `setup_child`, if any."""

    def setup():
        for signal_number in INHERITED_IGNORED:
            signal.signal(signal_number, signal.SIG_DFL)
        if setup_child is not None:
            setup_child()

    return setup


def start_and_signal(folder, package_folder, signal_number, setup_child=None, prefix=()):
    """Starts the tool in `folder`, with the default action for the signals
    it may have inherited ignored, then `setup_child`; sends `signal_number`
    once it holds the new image open, and answers (sent, status, stdout)."""
    child = subprocess.Popen(
        list(prefix) + TOOL,
        cwd=folder,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        preexec_fn=with_default_actions(setup_child),
    )
    tool = child.pid if not prefix else None

    def holds_it_or_ended():
        nonlocal tool
        tool = tool or tool_process(child.pid)
        return child.poll() is not None or (tool is not None and holds_new_file(tool, folder, package_folder))

    wait_until(holds_it_or_ended, 60)
    sent = child.poll() is None and tool is not None
    if sent:
        os.kill(tool, signal_number)
    stdout, _ = child.communicate(timeout=120)
    return sent, child.returncode, stdout


def as_other_user():
    """Drops root for the child, so that a file's mode counts."""
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


NOBODY = 65534


