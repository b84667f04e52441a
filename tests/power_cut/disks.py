"""The disks: each file system's make, the prepared disk every trial copies,
and the read-back of what a cut left, with the file system's checker."""

import dataclasses
import os
import re
import tempfile
import threading
import time

from host import check, output_lines, run
from verdict import UNREADABLE, Content

MIB = 1024 * 1024
DISK_SIZE = 320 * MIB  # xfs needs 300 MiB at least
# Disks one read-back boot of the guest takes: virtio disks each take a PCI
# slot, and the bus has 32.
DISKS_PER_READ_BACK_BOOT = 24
READ_BACK_BOOT_TIMEOUT = 600


@dataclasses.dataclass(frozen=True)
class FileSystem:
    name: str
    mount_type: str  # in the guest
    make: tuple
    modules: tuple
    unnamed_files: bool  # the tool links in an unnamed file, so no name needs to stay behind
    reader: str  # how the host reads it back: mtools, fuse, ntfs-3g, loop, or guest
    mount_options: str = "rw"


FILE_SYSTEMS = {
    fs.name: fs
    for fs in (
        # vfat mounts with its default character set, ascii: without
        # nls_ascii the mount fails with EINVAL.
        FileSystem("fat32", "vfat", ("mkfs.vfat", "-F", "32"), ("vfat", "nls_cp437", "nls_ascii"), False, "mtools"),
        # As desktop automounters mount a stick.
        FileSystem(
            "fat32-flush",
            "vfat",
            ("mkfs.vfat", "-F", "32"),
            ("vfat", "nls_cp437", "nls_ascii"),
            False,
            "mtools",
            "rw,flush",
        ),
        FileSystem("exfat", "exfat", ("mkfs.exfat",), ("exfat", "nls_utf8"), False, "fuse"),
        # ntfs3 makes no unnamed file.
        FileSystem("ntfs", "ntfs3", ("mkntfs", "-q", "-F", "-Q"), ("ntfs3",), False, "ntfs-3g"),
        FileSystem("ext4", "ext4", ("mkfs.ext4", "-q"), ("ext4",), True, "loop"),
        FileSystem("xfs", "xfs", ("mkfs.xfs", "-q"), ("xfs",), True, "loop"),
        FileSystem("btrfs", "btrfs", ("mkfs.btrfs", "-q"), ("btrfs",), True, "loop"),
        # The host's kernel may lack f2fs: a second boot of the guest reads it back.
        FileSystem("f2fs", "f2fs", ("mkfs.f2fs", "-q"), ("f2fs",), True, "guest"),
    )
}

MOUNT_LOCK = threading.Lock()  # copies of one file system share its UUID


def unmount(where):
    """Unmounts, waiting out the moment in which a process started by another
    trial still holds a descriptor it inherited."""
    for _ in range(50):
        result = run(["umount", where])
        if result.returncode == 0:
            return
        time.sleep(0.1)
    raise RuntimeError("umount %s failed: %s" % (where, result.stdout.decode(errors="replace")))


class Mounted:
    """The disk's file system mounted on the host: the kernel's own driver
    through a loop device, exfat-fuse for exFAT, ntfs-3g for NTFS."""

    def __init__(self, fs, disk, read_only=False):
        self.fs, self.disk, self.read_only = fs, disk, read_only

    def __enter__(self):
        with MOUNT_LOCK:
            self.where = tempfile.mkdtemp(prefix="mount-", dir=os.path.dirname(self.disk))
            self.loop = None
            mode = "ro" if self.read_only else "rw"
            try:
                if self.fs.reader == "ntfs-3g":
                    check(["ntfs-3g", "-o", mode, self.disk, self.where])
                    return self.where
                self.loop = check(["losetup", "-f", "--show", self.disk]).stdout.decode().strip()
                if self.fs.reader == "fuse":
                    check(["mount.exfat-fuse", "-o", mode, self.loop, self.where])
                else:
                    options = ["nouuid"] if self.fs.name == "xfs" else []
                    check(["mount", "-t", self.fs.mount_type, "-o", ",".join(options + ["rw"]), self.loop, self.where])
            except Exception:
                self.release()
                raise
            return self.where

    def __exit__(self, *_):
        try:
            unmount(self.where)
        finally:
            self.release()

    def release(self):
        if self.loop:
            run(["losetup", "-d", self.loop])
        # An unmount can leave the folder busy for a moment.
        for _ in range(50):
            try:
                os.rmdir(self.where)
                break
            except OSError:
                if os.path.ismount(self.where):
                    run(["umount", self.where])
                time.sleep(0.1)


def mtools(command, disk, *arguments):
    return check([command, "-i", disk, *arguments], env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))


def prepare_disk(fs, path, files):
    """A fresh disk holding files, a {relative path: bytes} of at most one
    folder deep."""
    with open(path, "wb") as disk:
        disk.truncate(DISK_SIZE)
    check([*fs.make, path])
    scratch = tempfile.mkdtemp(prefix="prepare-", dir=os.path.dirname(path))
    for name, data in files.items():
        os.makedirs(os.path.join(scratch, os.path.dirname(name)), exist_ok=True)
        with open(os.path.join(scratch, name), "wb") as out:
            out.write(data)
    try:
        if fs.reader == "mtools":
            for folder in sorted({os.path.dirname(name) for name in files} - {""}):
                mtools("mmd", path, "::/" + folder)
            for name in files:
                mtools("mcopy", path, os.path.join(scratch, name), "::/" + name)
        elif fs.reader == "guest":
            check(["sload.f2fs", "-f", scratch, path])
        else:
            with Mounted(fs, path) as root:
                for name, data in files.items():
                    os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
                    with open(os.path.join(root, name), "wb") as out:
                        out.write(data)
                os.sync()
    finally:
        check(["rm", "-rf", scratch])


# ---- the checkers ----


def fat_checker_lines(fs, disk):
    command = ["fsck.fat", "-n", disk] if fs.reader == "mtools" else ["fsck.exfat", "-n", disk]
    result = run(command)
    lines = output_lines(result)
    # fsck.exfat -n ends with status 4 whenever it found a fault, which its
    # lines then name.
    named = result.returncode == 4 and any(line.startswith("ERROR: ") for line in lines)
    if result.returncode not in (0, 1) and not named:
        lines.append("%s exited with status %d" % (command[0], result.returncode))
    return lines


F2FS_FAILED = re.compile(r".*\[Fail\]")


def checker_lines(fs, disk):
    """The checker's lines worth judging; for the journaled file systems and
    f2fs, whose checkers speak only of damage, none for a sound disk."""
    if fs.reader in ("mtools", "fuse"):
        return fat_checker_lines(fs, disk)
    if fs.reader == "ntfs-3g":
        return output_lines(run(["ntfsfix", "-n", disk]))
    if fs.reader == "guest":
        result = run(["fsck.f2fs", "--dry-run", disk])
        bad = [line for line in output_lines(result) if F2FS_FAILED.match(line)]
        if result.returncode != 0 or bad:
            return ["fsck.f2fs exited with status %d" % result.returncode] + bad
        return []
    command = {
        "ext4": ["e2fsck", "-fn", disk],
        "xfs": ["xfs_repair", "-n", disk],
        "btrfs": ["btrfs", "check", "--readonly", disk],
    }[fs.name]
    result = run(command)
    if result.returncode == 0:
        return []
    return ["%s exited with status %d" % (command[0], result.returncode)] + output_lines(result)[-5:]


# ---- reading a disk back on the host ----


@dataclasses.dataclass
class ReadBack:
    content: Content  # BIOSRom.bin's, None when there is none
    names: list
    checker: list  # the checker's lines
    repairs: list = dataclasses.field(default_factory=list)  # made before the read could be


def read_with_mtools(fs, disk, scratch):
    checker = checker_lines(fs, disk)
    listing = mtools("mdir", disk, "-b", "::/").stdout.decode(errors="replace")
    names = [line.strip()[3:].rstrip("/") for line in listing.splitlines() if line.strip().startswith("::/")]
    content = None
    if "BIOSRom.bin" in names:
        copy = os.path.join(scratch, "read-back.bin")
        result = run(["mcopy", "-i", disk, "-n", "::/BIOSRom.bin", copy], env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
        if result.returncode != 0:
            # An entry whose cluster chain is gone or free: no bytes at all.
            return ReadBack(UNREADABLE, names, checker)
        with open(copy, "rb") as file:
            content = Content.of(file.read())
        os.unlink(copy)
    return ReadBack(content, names, checker)


def read_mounted(fs, disk):
    with Mounted(fs, disk, read_only=True) as root:
        names = sorted(os.listdir(root))
        content = None
        if "BIOSRom.bin" in names:
            try:
                with open(os.path.join(root, "BIOSRom.bin"), "rb") as file:
                    content = Content.of(file.read())
            except OSError:
                content = UNREADABLE
    return names, content


NTFS_MIRROR_DIFFERS = "Comparing $MFTMirr to $MFT... FAILED"


def read_ntfs(fs, disk):
    """ntfs-3g refuses a volume whose $MFT and its mirror differ until
    ntfsfix has repaired the mirror, as Windows' checker would: a repair
    without loss, made on this copy of the disk and counted; the check
    that counts is the one after it."""
    checker = checker_lines(fs, disk)
    repairs = []
    if any(line.strip() == NTFS_MIRROR_DIFFERS for line in checker):
        check(["ntfsfix", disk])
        repairs.append("MFT mirror differs")
        checker = checker_lines(fs, disk)
    names, content = read_mounted(fs, disk)
    return ReadBack(content, names, checker, repairs)


def read_back(fs, disk, scratch):
    """What the disk holds, read as the user's machine would."""
    if fs.reader == "mtools":
        return read_with_mtools(fs, disk, scratch)
    if fs.reader == "ntfs-3g":
        return read_ntfs(fs, disk)
    if fs.reader == "fuse":
        checker = checker_lines(fs, disk)
        names, content = read_mounted(fs, disk)
        return ReadBack(content, names, checker)
    names, content = read_mounted(fs, disk)
    # After the mount has replayed the journal.
    return ReadBack(content, names, checker_lines(fs, disk))


# ---- reading disks back in the guest ----


def parse_guest_read_back(console):
    """{disk: ReadBack without the checker's lines} from a read-back boot's
    console."""
    found = {}
    current = None
    for line in console.decode(errors="replace").splitlines():
        words = line.strip().split(" ", 3)
        if words[0] == "@@disk":
            current = found[words[1]] = ReadBack(None, [], [])
        elif current is None:
            continue
        elif words[0] == "@@file":
            size, digest, name = int(words[1]), words[2], words[3]
            current.names.append(name)
            if name == "BIOSRom.bin":
                current.content = Content(digest, size)
        elif words[0] == "@@unreadable":
            current.names.append(words[1])
            if words[1] == "BIOSRom.bin":
                current.content = UNREADABLE
        elif words[0] == "@@name":
            current.names.append(words[1])
        elif words[0] in ("@@mount", "@@umount"):
            current.checker.append("guest: " + line.strip()[2:])
        elif words[0] == "@@done":
            current = None
    return found


def read_back_in_guest(guest, fs, disks):
    """ReadBacks of the disks, in their order: booted in batches, each disk
    mounted by the guest's own driver and checked on the host after."""
    results = []
    for first in range(0, len(disks), DISKS_PER_READ_BACK_BOOT):
        batch = disks[first : first + DISKS_PER_READ_BACK_BOOT]
        names = ["vd" + chr(ord("a") + number) for number in range(len(batch))]
        arguments = ["powercut.fs=%s" % fs.mount_type, "powercut.options=%s" % fs.mount_options]
        console = guest.run_to_end(batch, arguments + ["powercut.disks=" + ",".join(names)], READ_BACK_BOOT_TIMEOUT)
        found = parse_guest_read_back(console)
        for name, disk in zip(names, batch):
            if name not in found:
                raise RuntimeError("the read-back guest did not report %s" % disk)
            found[name].checker += checker_lines(fs, disk)
            results.append(found[name])
    return results
