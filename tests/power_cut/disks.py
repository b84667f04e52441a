"""The disks: each file system as one row of FILE_SYSTEMS, with its make,
how files go onto a fresh disk, its checker and its read-back; the prepared
disk every trial copies, and the read-back of what a cut left."""

import dataclasses
import os
import re
import tempfile
import threading
import time

from host import MIB, check, output_lines, run
from verdict import UNREADABLE, Content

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
    load: object  # load(fs, disk, folder, files): puts the files, laid out in folder, on a fresh disk
    checker: object  # checker(disk): the checker's lines worth judging
    reader: object  # reader(fs, disk, scratch): a ReadBack made on the host; None: read back in the guest
    host_mount: object = None  # host_mount(fs, disk, where, mode): the loop device it took, or None
    mount_options: str = "rw"  # in the guest
    # Whether qemu may merge adjacent requests to the disk of a logged run,
    # each merged one then logged as one write.
    merge_logged_requests: bool = True

    @property
    def read_in_guest(self):
        return self.reader is None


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


# ---- mounting on the host ----


def attach_loop(disk):
    return check(["losetup", "-f", "--show", disk]).stdout.decode().strip()


def mount_ntfs_3g(fs, disk, where, mode):
    check(["ntfs-3g", "-o", mode, disk, where])
    return None


def mount_exfat_fuse(fs, disk, where, mode):
    loop = attach_loop(disk)
    try:
        check(["mount.exfat-fuse", "-o", mode, loop, where])
    except Exception:
        run(["losetup", "-d", loop])
        raise
    return loop


def mount_kernel(*options):
    """The host kernel's own driver, read-write whatever the mode, with these
    mount options too."""

    def host_mount(fs, disk, where, mode):
        loop = attach_loop(disk)
        try:
            check(["mount", "-t", fs.mount_type, "-o", ",".join(options + ("rw",)), loop, where])
        except Exception:
            run(["losetup", "-d", loop])
            raise
        return loop

    return host_mount


class Mounted:
    """The disk's file system mounted on the host, by its row's host_mount."""

    def __init__(self, fs, disk, read_only=False):
        self.fs, self.disk, self.read_only = fs, disk, read_only

    def __enter__(self):
        with MOUNT_LOCK:
            self.where = tempfile.mkdtemp(prefix="mount-", dir=os.path.dirname(self.disk))
            self.loop = None
            try:
                self.loop = self.fs.host_mount(self.fs, self.disk, self.where, "ro" if self.read_only else "rw")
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


# ---- the prepared disk ----


def mtools(command, disk, *arguments):
    return check([command, "-i", disk, *arguments], env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))


def load_with_mtools(fs, disk, folder, files):
    for name in sorted({os.path.dirname(name) for name in files} - {""}):
        mtools("mmd", disk, "::/" + name)
    for name in files:
        mtools("mcopy", disk, os.path.join(folder, name), "::/" + name)


def load_with_sload(fs, disk, folder, files):
    check(["sload.f2fs", "-f", folder, disk])


def load_mounted(fs, disk, folder, files):
    with Mounted(fs, disk) as root:
        for name, data in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "wb") as out:
                out.write(data)
        os.sync()


def prepare_disk(fs, path, files):
    """A fresh disk holding files, a {relative path: bytes} of at most one
    folder deep."""
    with open(path, "wb") as disk:
        disk.truncate(DISK_SIZE)
    check([*fs.make, path])
    folder = tempfile.mkdtemp(prefix="prepare-", dir=os.path.dirname(path))
    for name, data in files.items():
        os.makedirs(os.path.join(folder, os.path.dirname(name)), exist_ok=True)
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
    try:
        fs.load(fs, path, folder, files)
    finally:
        check(["rm", "-rf", folder])


# ---- the checkers ----


def fat_checker(command):
    """fsck.fat's or fsck.exfat's lines. fsck.exfat -n ends with status 4
    whenever it found a fault, which its lines then name."""

    def checker(disk):
        result = run([*command, disk])
        lines = output_lines(result)
        named = result.returncode == 4 and any(line.startswith("ERROR: ") for line in lines)
        if result.returncode not in (0, 1) and not named:
            lines.append("%s exited with status %d" % (command[0], result.returncode))
        return lines

    return checker


def check_ntfs(disk):
    return output_lines(run(["ntfsfix", "-n", disk]))


F2FS_FAILED = re.compile(r".*\[Fail\]")


def check_f2fs(disk):
    result = run(["fsck.f2fs", "--dry-run", disk])
    bad = [line for line in output_lines(result) if F2FS_FAILED.match(line)]
    if result.returncode != 0 or bad:
        return ["fsck.f2fs exited with status %d" % result.returncode] + bad
    return []


def status_checker(command):
    """A checker that speaks only of damage: none of its lines for a sound
    disk, its last ones when it fails."""

    def checker(disk):
        result = run([*command, disk])
        if result.returncode == 0:
            return []
        return ["%s exited with status %d" % (command[0], result.returncode)] + output_lines(result)[-5:]

    return checker


# ---- reading a disk back on the host ----


@dataclasses.dataclass
class ReadBack:
    content: Content  # BIOSRom.bin's, None when there is none
    names: list
    checker: list  # the checker's lines
    repairs: list = dataclasses.field(default_factory=list)  # made before the read could be


def read_with_mtools(fs, disk, scratch):
    checker = fs.checker(disk)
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


def read_ntfs(fs, disk, scratch):
    """ntfs-3g refuses a volume whose $MFT and its mirror differ until
    ntfsfix has repaired the mirror, as Windows' checker would: a repair
    without loss, made on this copy of the disk and counted; the check
    that counts is the one after it."""
    checker = fs.checker(disk)
    repairs = []
    if any(line.strip() == NTFS_MIRROR_DIFFERS for line in checker):
        check(["ntfsfix", disk])
        repairs.append("MFT mirror differs")
        checker = fs.checker(disk)
    names, content = read_mounted(fs, disk)
    return ReadBack(content, names, checker, repairs)


def read_checked_then_mounted(fs, disk, scratch):
    checker = fs.checker(disk)
    names, content = read_mounted(fs, disk)
    return ReadBack(content, names, checker)


def read_mounted_then_checked(fs, disk, scratch):
    """The checker after the mount has replayed the journal."""
    names, content = read_mounted(fs, disk)
    return ReadBack(content, names, fs.checker(disk))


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
            found[name].checker += fs.checker(disk)
            results.append(found[name])
    return results


def read_back(guest, fs, disk, scratch):
    """What the disk holds, read as the user's machine would."""
    if fs.read_in_guest:
        (found,) = read_back_in_guest(guest, fs, [disk])
        return found
    return fs.reader(fs, disk, scratch)


FAT32_MAKE = ("mkfs.vfat", "-F", "32")
FAT_MODULES = ("vfat", "nls_cp437", "nls_ascii")
FAT32_CHECKER = fat_checker(("fsck.fat", "-n"))
FILE_SYSTEMS = {
    fs.name: fs
    for fs in (
        # vfat mounts with its default character set, ascii: without
        # nls_ascii the mount fails with EINVAL.
        FileSystem(
            name="fat32", mount_type="vfat", make=FAT32_MAKE, modules=FAT_MODULES, unnamed_files=False,
            load=load_with_mtools, checker=FAT32_CHECKER, reader=read_with_mtools,
        ),
        # As desktop automounters mount a stick.
        FileSystem(
            name="fat32-flush", mount_type="vfat", make=FAT32_MAKE, modules=FAT_MODULES, unnamed_files=False,
            load=load_with_mtools, checker=FAT32_CHECKER, reader=read_with_mtools, mount_options="rw,flush",
        ),
        FileSystem(
            name="exfat", mount_type="exfat", make=("mkfs.exfat",), modules=("exfat", "nls_utf8"),
            unnamed_files=False, load=load_mounted, checker=fat_checker(("fsck.exfat", "-n")),
            reader=read_checked_then_mounted, host_mount=mount_exfat_fuse,
        ),
        # ntfs3 makes no unnamed file.
        FileSystem(
            name="ntfs", mount_type="ntfs3", make=("mkntfs", "-q", "-F", "-Q"), modules=("ntfs3",),
            unnamed_files=False, load=load_mounted, checker=check_ntfs, reader=read_ntfs, host_mount=mount_ntfs_3g,
        ),
        # The read-write driver that Linux 7.2 has in ntfs3's place, under
        # the classic read-only driver's name: only a kernel that has it shows
        # this row. It makes no unnamed file either.
        FileSystem(
            name="ntfs-7.2", mount_type="ntfs", make=("mkntfs", "-q", "-F", "-Q"), modules=("ntfs",),
            unnamed_files=False, load=load_mounted, checker=check_ntfs, reader=read_ntfs, host_mount=mount_ntfs_3g,
        ),
        FileSystem(
            name="ext4", mount_type="ext4", make=("mkfs.ext4", "-q"), modules=("ext4",), unnamed_files=True,
            load=load_mounted, checker=status_checker(("e2fsck", "-fn")), reader=read_mounted_then_checked,
            host_mount=mount_kernel(),
        ),
        # Copies of one disk share its UUID, which xfs refuses to mount twice.
        FileSystem(
            name="xfs", mount_type="xfs", make=("mkfs.xfs", "-q"), modules=("xfs",), unnamed_files=True,
            load=load_mounted, checker=status_checker(("xfs_repair", "-n")), reader=read_mounted_then_checked,
            host_mount=mount_kernel("nouuid"),
        ),
        FileSystem(
            name="btrfs", mount_type="btrfs", make=("mkfs.btrfs", "-q"), modules=("btrfs",), unnamed_files=True,
            load=load_mounted, checker=status_checker(("btrfs", "check", "--readonly")),
            reader=read_mounted_then_checked, host_mount=mount_kernel(),
        ),
        # The host's kernel may lack f2fs: a second boot of the guest mounts
        # it, and the host checks it after. qemu merges f2fs's writes into
        # requests of IOV_MAX buffers, whose log entry, its header one buffer
        # more, it fails to write: the disk gets the data, the log a hole of
        # zeros at which its parser stops. So they are logged unmerged.
        FileSystem(
            name="f2fs", mount_type="f2fs", make=("mkfs.f2fs", "-q"), modules=("f2fs",), unnamed_files=True,
            load=load_with_sload, checker=check_f2fs, reader=None, merge_logged_requests=False,
        ),
    )
}  # fmt: skip
