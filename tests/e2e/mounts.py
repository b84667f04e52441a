"""File systems that the end-to-end cases mount, each owned by the case that
made it, and taken down without turning a verdict already reached red.

A FUSE daemon runs in the foreground as the case's child. Its mount goes
first; the daemon exits once the kernel drops the last copy of that mount.
Another process on the machine may have copied it into a mount namespace of
its own (a container, a sandbox, a test rig), and then the daemon never
sees it go: after a while it is ended by its PID, which also frees the
folder it holds open below. A disk that something still holds is detached
lazily, and its loop device freed once nothing uses it. Whatever had to be
forced is named in a warning on standard error, with what held it.
"""

import os
import signal
import subprocess
import sys
import tempfile

from polling import wait_until

# The FUSE servers written in Python run on the system's own interpreter,
# which Debian's python3-fusepy serves; the one that runs the cases may be
# another.
FUSEPY_PYTHON = "/usr/bin/python3"


def fusepy_found():
    try:
        return subprocess.run([FUSEPY_PYTHON, "-c", "import fusepy"], capture_output=True, check=False).returncode == 0
    except OSError:
        return False


# How long a daemon may take to exit once its mount is gone, and how long it
# may take to die of SIGTERM; how long a held disk is asked again.
DAEMON_EXIT_SECONDS = 10
DAEMON_TERM_SECONDS = 2
DISK_RELEASE_SECONDS = 10
# How often a state is asked for: each ask of an unmount runs umount.
POLL_SECONDS = 0.05


def warn(message):
    print("warning: " + message, file=sys.stderr, flush=True)


def unescape(field):
    """A mountinfo field, whose spaces, tabs, newlines and backslashes are
    written as octal escapes."""
    for escaped, plain in (("\\040", " "), ("\\011", "\t"), ("\\012", "\n"), ("\\134", "\\")):
        field = field.replace(escaped, plain)
    return field


def mounts(mountinfo="/proc/self/mountinfo"):
    """(mount point, source) of each mount that `mountinfo` lists."""
    found = []
    try:
        with open(mountinfo) as file:
            for line in file:
                fields = line.split()
                separator = fields.index("-")
                found.append((unescape(fields[4]), unescape(fields[separator + 2])))
    except (OSError, ValueError, IndexError):
        pass
    return found


def is_mounted(mount_point):
    real = os.path.realpath(mount_point)
    return any(point == real for point, _ in mounts())


def source_of(mount_point):
    real = os.path.realpath(mount_point)
    sources = [source for point, source in mounts() if point == real]
    return sources[-1] if sources else None


def unmount(mount_point):
    """True once nothing is mounted at `mount_point` in this namespace."""
    subprocess.run(["umount", mount_point], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return not is_mounted(mount_point)


def wait_channel(pid):
    try:
        with open("/proc/%d/wchan" % pid) as file:
            return file.read().strip() or "running"
    except OSError:
        return "gone"


def holders_of(mount_point):
    """What holds files open under `mount_point`, as fuser names it, with
    each holder's wait channel."""
    try:
        listed = subprocess.run(["fuser", "-vm", mount_point], capture_output=True, text=True, check=False)
    except FileNotFoundError:
        return "what fuser would name, had it been installed (Debian psmisc)"
    pids = [int(word) for word in listed.stdout.split() if word.isdigit()]
    channels = ", ".join("%d in %s" % (pid, wait_channel(pid)) for pid in pids)
    return "%s%s" % (listed.stderr.strip() or "nothing that fuser sees", "; " + channels if channels else "")


def other_namespaces():
    """(a process in it, its mounts) for each mount namespace but this one."""
    own = os.readlink("/proc/self/ns/mnt")
    seen = {own}
    for entry in os.listdir("/proc"):
        try:
            namespace = os.readlink("/proc/%s/ns/mnt" % entry) if entry.isdigit() else own
        except OSError:
            continue
        if namespace not in seen:
            seen.add(namespace)
            yield int(entry), mounts("/proc/%s/mountinfo" % entry)


def namespaces_holding(mount_point):
    """A process of each mount namespace, not this one, that has a copy of
    the mount at `mount_point`."""
    real = os.path.realpath(mount_point)
    return [pid for pid, found in other_namespaces() if any(point == real for point, _ in found)]


def detach_lazily(mount_point, what):
    """Detaches what is mounted at `mount_point` once it stays busy, naming
    what held it; never raises."""
    if wait_until(lambda: unmount(mount_point), DISK_RELEASE_SECONDS, POLL_SECONDS):
        return
    warn("%s at %s stayed busy, held by %s; detached lazily" % (what, mount_point, holders_of(mount_point)))
    subprocess.run(["umount", "-l", mount_point], stderr=subprocess.DEVNULL, check=False)


class FuseMount:
    """A FUSE daemon run in the foreground as a child, serving at
    `mount_point` until `take_down`. `foreground` is the daemon's option
    that keeps it there: ntfs-3g has no -f, and exfat-fuse only -d, which
    also logs each request."""

    def __init__(self, arguments, mount_point, foreground=("-f",)):
        self.mount_point = mount_point
        self.log = tempfile.TemporaryFile()
        self.daemon = subprocess.Popen(arguments + list(foreground) + [mount_point], stdin=subprocess.DEVNULL,
                                       stdout=self.log, stderr=self.log)
        if not wait_until(lambda: is_mounted(mount_point) or self.daemon.poll() is not None, 60, POLL_SECONDS) \
                or not is_mounted(mount_point):
            self.take_down()
            raise RuntimeError("%s did not mount %s" % (arguments[0], mount_point))

    def take_down(self):
        """Unmounts, waits for the daemon to exit, and ends it by its PID if
        it does not; never raises."""
        if self.daemon.poll() is None and is_mounted(self.mount_point):
            detach_lazily(self.mount_point, "the FUSE mount")
        if not wait_until(lambda: self.daemon.poll() is not None, DAEMON_EXIT_SECONDS, POLL_SECONDS):
            copies = namespaces_holding(self.mount_point)
            warn("FUSE daemon %d (%s) had not exited %d s after its mount went; copies of the mount in the "
                 "namespaces of %s; ended by its PID"
                 % (self.daemon.pid, wait_channel(self.daemon.pid), DAEMON_EXIT_SECONDS, copies or "no process"))
            self.daemon.send_signal(signal.SIGTERM)
            if not wait_until(lambda: self.daemon.poll() is not None, DAEMON_TERM_SECONDS, POLL_SECONDS):
                self.daemon.kill()
            self.daemon.wait()
        # A daemon that died leaves a dead mount, which only a lazy unmount
        # takes away.
        if is_mounted(self.mount_point):
            subprocess.run(["umount", "-l", self.mount_point], stderr=subprocess.DEVNULL, check=False)
        self.log.close()


class LoopDisk:
    """A disk image mounted through a loop device at `mount_point` until
    `take_down`."""

    def __init__(self, image, mount_point, options=()):
        self.image = os.path.realpath(image)
        self.mount_point = mount_point
        subprocess.run(["mount", "-o", ",".join(("loop",) + tuple(options)), image, mount_point], check=True)
        self.device = source_of(mount_point)

    def take_down(self):
        """Unmounts, lazily if something still holds the disk, and frees the
        loop device if it still serves this disk's image: the kernel frees it
        by itself after the last unmount, and may give it to another disk
        then. Never raises."""
        detach_lazily(self.mount_point, "the disk")
        if self.device and loop_backing_file(self.device) == self.image:
            subprocess.run(["losetup", "-d", self.device], stderr=subprocess.DEVNULL, check=False)


def loop_backing_file(device):
    """The image that the loop device `device` serves, or None."""
    try:
        with open("/sys/block/%s/loop/backing_file" % os.path.basename(device)) as file:
            return file.read().strip()
    except OSError:
        return None


def mount_fuse(case, arguments, mount_point, foreground=("-f",)):
    """Mounts `arguments`' FUSE file system at `mount_point` until `case`
    ends."""
    fuse = FuseMount(arguments, mount_point, foreground)
    case.addCleanup(fuse.take_down)
    return fuse


def attach_loop(case, image):
    """A loop device that serves `image` until `case` ends, for a FUSE
    daemon that reads only block devices; answers its path."""
    device = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True,
                            check=True).stdout.strip()
    case.addCleanup(subprocess.run, ["losetup", "-d", device], stderr=subprocess.DEVNULL, check=False)
    return device


def mount_plain(case, arguments, mount_point):
    """Mounts as `arguments` say at `mount_point`, a file system that needs
    no daemon (ramfs, overlay), until `case` ends."""
    subprocess.run(arguments + [mount_point], check=True)
    case.addCleanup(detach_lazily, mount_point, "the mount")


def mount_loop(case, image, mount_point, options=()):
    disk = LoopDisk(image, mount_point, options)
    case.addCleanup(disk.take_down)
    return disk
