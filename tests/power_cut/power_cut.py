#!/usr/bin/env python3
"""Power cuts under a writer of BIOSRom.bin, in a virtual machine.

Each trial boots Debian's kernel under qemu on a fresh copy of a prepared disk
that holds tempdir/winflash.fd and a previous BIOSRom.bin, runs one writer in
the disk's root folder, and cuts the power: a SIGKILL of qemu, whose disk is a
raw file with cache=writeback, so that whatever the guest kernel had not yet
sent to its disk is lost. The host then reads the disk back (a loop mount for
the journaled file systems, which replays the journal; fsck and mtools for
FAT32; fsck and exfat-fuse for exFAT) and records what BIOSRom.bin holds,
every other name in the folder and any complaint of the file system's checker.

The cut comes either 0 to 50 ms after the writer's success line, which the
host watches for on the guest's serial console, or at a random moment of the
run. What must hold for the tool:

- after the success line, BIOSRom.bin is exactly the new image;
- at any moment it is exactly the previous image or the new one, and the
  checker finds nothing beyond the dirty bit (and FAT32's free-cluster hint);
- no other name is in the folder, except that on FAT32 and exFAT, which have
  no unnamed files, the named temporary BIOSRom.bin.<pid>-<n>.tmp may stay,
  and the checker may find that left-over file cut short. Both are counted.

Two wrong writers go through the same harness (--wrong-writers), and the run
fails unless the harness flags both.

The exit status is 0 when every trial held, 1 otherwise.
"""

import argparse
import collections
import concurrent.futures
import contextlib
import dataclasses
import fcntl
import glob
import os
import random
import re
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))

START_TAG = b"$_IFLASH_BIOSIMG"
END_TAG = b"$_IFLASH_INI_IMG"
SUCCESS = b"BIOSRom.bin successfully created."
MIB = 1024 * 1024
BLOCK = 4096
NEW_IMAGE_SIZE = 24 * MIB
PREVIOUS_IMAGE_SIZE = 16 * MIB
DISK_SIZE = 320 * MIB  # xfs needs 300 MiB at least
AFTER_SUCCESS_WINDOW = 0.050
TEMPORARY = re.compile(r"BIOSRom\.bin\.\d+-\d+\.tmp")

# Seconds a trial may take before it counts as broken rather than as an
# outcome: a boot under TCG takes about 12 s alone, and far longer when every
# core runs a guest.
TRIAL_TIMEOUT = 400


@dataclasses.dataclass(frozen=True)
class FileSystem:
    name: str
    mount_type: str
    make: tuple
    modules: tuple
    unnamed_files: bool  # O_TMPFILE works, so no name needs to stay behind


FILE_SYSTEMS = {
    fs.name: fs
    for fs in (
        # vfat mounts with its default character set, ascii: without
        # nls_ascii the mount fails with EINVAL.
        FileSystem("fat32", "vfat", ("mkfs.vfat", "-F", "32"), ("vfat", "nls_cp437", "nls_ascii"), False),
        FileSystem("exfat", "exfat", ("mkfs.exfat",), ("exfat", "nls_utf8"), False),
        FileSystem("ext4", "ext4", ("mkfs.ext4", "-q"), ("ext4",), True),
        FileSystem("xfs", "xfs", ("mkfs.xfs", "-q"), ("xfs",), True),
        FileSystem("btrfs", "btrfs", ("mkfs.btrfs", "-q"), ("btrfs",), True),
    )
}
DISK_MODULES = ("virtio_pci", "virtio_blk")

# The image starts at a block boundary of the package, so that a shell writer
# can cut it out with dd.
PACKAGE_HEAD = b"\0" * (BLOCK - len(START_TAG) - 8)


def package_and_images():
    """The package, its image and the previous image: fixed pseudo-random
    bytes, so that any mix of old and new, or of new and zeros, shows."""
    generator = random.Random(1205)
    image = generator.randbytes(NEW_IMAGE_SIZE)
    previous = generator.randbytes(PREVIOUS_IMAGE_SIZE)
    package = PACKAGE_HEAD + START_TAG + b"H" * 8 + image + b"T" * 8 + END_TAG + b"\0" * 64
    return package, image, previous


def shell_writer(body):
    return "#!/bin/sh\n" + body + "\n"


CUT_IMAGE = "dd if=tempdir/winflash.fd bs=%d skip=1 count=%d 2>/dev/null" % (BLOCK, NEW_IMAGE_SIZE // BLOCK)
WRITERS = {
    "tool": shell_writer("exec /brindlecast"),
    # Truncates the previous image and writes over it, with no sync.
    "in-place": shell_writer(CUT_IMAGE + ' >BIOSRom.bin && echo "%s"' % SUCCESS.decode()),
    # Writes a new file and renames it over the previous image, with no sync.
    "rename-no-sync": shell_writer(
        CUT_IMAGE + ' >BIOSRom.bin.new && mv BIOSRom.bin.new BIOSRom.bin && echo "%s"' % SUCCESS.decode()
    ),
}
# Orders of syncs around the rename, for measuring what each file system
# needs (--recipes). busybox's sync takes files: "sync -d" is fdatasync,
# "sync" fsync, and "sync ." syncs the folder. The temporary is
# BIOSRom.bin.new, so a left-over one shows as a stray name everywhere.
NEW_FILE = CUT_IMAGE + " >BIOSRom.bin.new"
DONE = ' && echo "%s"' % SUCCESS.decode()
RECIPES = {
    # The tool's order before it synced again under the final name, though
    # with a named file where the tool links an unnamed one in.
    "datasync-rename-folder": NEW_FILE + " && sync -d BIOSRom.bin.new && mv BIOSRom.bin.new BIOSRom.bin && sync ." + DONE,
    "datasync-rename-file": NEW_FILE + " && sync -d BIOSRom.bin.new && mv BIOSRom.bin.new BIOSRom.bin && sync BIOSRom.bin" + DONE,
    "datasync-rename-file-folder": NEW_FILE
    + " && sync -d BIOSRom.bin.new && mv BIOSRom.bin.new BIOSRom.bin && sync BIOSRom.bin && sync ."
    + DONE,
    "rename-file-folder": NEW_FILE + " && mv BIOSRom.bin.new BIOSRom.bin && sync BIOSRom.bin && sync ." + DONE,
}
WRITERS.update({name: shell_writer(body) for name, body in RECIPES.items()})
WRONG_WRITERS = ("in-place", "rename-no-sync")
# Where the wrong writers run: a file system with a journal and one without.
WRONG_WRITER_FILE_SYSTEMS = ("ext4", "fat32")

MOMENTS = ("after success", "during run", "replayed")


def log(message):
    print(message, flush=True)


def run(command, **options):
    options.setdefault("stdout", subprocess.PIPE)
    options.setdefault("stderr", subprocess.STDOUT)
    return subprocess.run(command, check=False, **options)


def check(command, **options):
    result = run(command, **options)
    if result.returncode != 0:
        output = result.stdout.decode(errors="replace") if result.stdout else ""
        raise RuntimeError("%s failed (status %d): %s" % (" ".join(command), result.returncode, output))
    return result


@contextlib.contextmanager
def locked(path):
    with open(path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


# ---- the guest: kernel, modules and initramfs ----


def kernel_package():
    """The versioned package that linux-image-amd64 depends on."""
    for attempt in range(2):
        result = run(["apt-cache", "depends", "linux-image-amd64"], stderr=subprocess.DEVNULL)
        match = re.search(rb"Depends: (linux-image-[0-9][^\s]*)", result.stdout or b"")
        if match:
            return match.group(1).decode()
        if attempt == 0:
            run(["apt-get", "-o", "DPkg::Lock::Timeout=900", "update"])
    return None


def fetch_kernel(work):
    """The kernel's image and module tree, unpacked from Debian's package into
    the work folder once and kept there."""
    cache = os.path.join(work, "kernel")
    os.makedirs(cache, exist_ok=True)
    with locked(os.path.join(cache, ".lock")):
        package = kernel_package()
        if package is None:
            unpacked = sorted(glob.glob(os.path.join(cache, "linux-image-*", "boot", "vmlinuz-*")))
            if not unpacked:
                raise RuntimeError("apt knows no linux-image-amd64 and no kernel is cached")
            package = unpacked[-1].split(os.sep)[-3]
        root = os.path.join(cache, package)
        version = package[len("linux-image-") :]
        if not os.path.exists(os.path.join(root, "ready")):
            shutil.rmtree(root, ignore_errors=True)
            download = os.path.join(cache, "download")
            shutil.rmtree(download, ignore_errors=True)
            os.makedirs(download)
            log("Fetching %s" % package)
            check(["apt-get", "download", package], cwd=download)
            (deb,) = glob.glob(os.path.join(download, "*.deb"))
            check(["dpkg-deb", "-x", deb, root])
            check(["depmod", "-b", root, version])
            shutil.rmtree(download)
            open(os.path.join(root, "ready"), "w").close()
        return os.path.join(root, "boot", "vmlinuz-" + version), root, version


def module_order(root, version, names):
    """Module files in the order they load, each once."""
    order = []
    for name in names:
        result = check(["modprobe", "-d", root, "-S", version, "--show-depends", name])
        for line in result.stdout.decode().splitlines():
            words = line.split()
            # "builtin NAME" lines need nothing loaded.
            if words[:1] == ["insmod"] and words[1] not in order:
                order.append(words[1])
    return order


def cpio_newc(entries):
    """An initramfs in the kernel's cpio format. Each entry is (name, mode,
    data, device); a directory or a device has empty data."""
    out = bytearray()
    for number, (name, mode, data, device) in enumerate(entries + [("TRAILER!!!", 0, b"", (0, 0))], start=1):
        encoded = name.encode() + b"\0"
        fields = (number, mode, 0, 0, 1, 0, len(data), 0, 0, device[0], device[1], len(encoded), 0)
        out += b"070701" + b"".join(b"%08X" % field for field in fields) + encoded
        out += b"\0" * (-len(out) % 4) + data
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


def make_initramfs(path, tool, root, version):
    directory = stat.S_IFDIR | 0o755
    entries = [(name, directory, b"", (0, 0)) for name in ("bin", "dev", "proc", "sys", "tmp", "modules", "writers")]
    entries.append(("dev/console", stat.S_IFCHR | 0o600, b"", (5, 1)))

    def add_file(name, source_path=None, data=None, mode=0o755):
        if data is None:
            with open(source_path, "rb") as source:
                data = source.read()
        entries.append((name, stat.S_IFREG | mode, data, (0, 0)))

    add_file("init", os.path.join(HERE, "guest_init.sh"))
    add_file("bin/busybox", shutil.which("busybox") or "/bin/busybox")
    add_file("brindlecast", tool)
    for name, body in WRITERS.items():
        add_file("writers/" + name, data=body.encode())
    included = set()
    for fs in FILE_SYSTEMS.values():
        order = module_order(root, version, DISK_MODULES + fs.modules)
        add_file("modules/%s.order" % fs.mount_type, data="".join(os.path.basename(m) + "\n" for m in order).encode())
        for module in order:
            if module not in included:
                included.add(module)
                add_file("modules/" + os.path.basename(module), module, mode=0o644)
    with open(path, "wb") as out:
        out.write(cpio_newc(entries))


# ---- disks ----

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


@contextlib.contextmanager
def mounted(fs, disk, read_only=False):
    """The disk's file system mounted on the host: the kernel's own driver
    through a loop device, or exfat-fuse for exFAT."""
    with MOUNT_LOCK:
        where = tempfile.mkdtemp(prefix="mount-", dir=os.path.dirname(disk))
        loop = check(["losetup", "-f", "--show", disk]).stdout.decode().strip()
        try:
            if fs.name == "exfat":
                check(["mount.exfat-fuse", "-o", "ro" if read_only else "rw", loop, where])
            else:
                options = ["nouuid"] if fs.name == "xfs" else []
                check(["mount", "-t", fs.mount_type, "-o", ",".join(options + ["rw"]), loop, where])
            try:
                yield where
            finally:
                unmount(where)
        finally:
            run(["losetup", "-d", loop])
            # An unmount can leave the folder busy for a moment.
            for _ in range(50):
                try:
                    os.rmdir(where)
                    break
                except OSError:
                    if os.path.ismount(where):
                        run(["umount", where])
                    time.sleep(0.1)


def mtools(command, disk, *arguments):
    return check([command, "-i", disk, *arguments], env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))


def prepare_disk(fs, path, package, previous, scratch):
    with open(path, "wb") as disk:
        disk.truncate(DISK_SIZE)
    check([*fs.make, path])
    if fs.name == "fat32":
        package_path = os.path.join(scratch, "winflash.fd")
        previous_path = os.path.join(scratch, "BIOSRom.bin")
        mtools("mmd", path, "::/tempdir")
        mtools("mcopy", path, package_path, "::/tempdir/winflash.fd")
        mtools("mcopy", path, previous_path, "::/BIOSRom.bin")
        return
    with mounted(fs, path) as root:
        os.mkdir(os.path.join(root, "tempdir"))
        for name, data in (("tempdir/winflash.fd", package), ("BIOSRom.bin", previous)):
            with open(os.path.join(root, name), "wb") as out:
                out.write(data)
        os.sync()


# ---- reading a disk back ----

# Lines of a checker that say nothing is wrong beyond an unclean unmount. On
# FAT32 the dirty flag is byte 65 of the boot sector, so the backup differs
# from it there and only there.
BENIGN_CHECK_LINES = (
    re.compile(r"fsck\.fat \d"),
    re.compile(r"Dirty bit is set\. Fs was not properly unmounted"),
    re.compile(r"\s*Automatically removing dirty bit\."),
    re.compile(r"There are differences between boot sector and its backup\."),
    re.compile(r"This is mostly harmless\. Differences: \(offset:original/backup\)"),
    re.compile(r"(\s*65:01/00)+\s*$"),
    re.compile(r"\s*Not automatically fixing this\."),
    re.compile(r"Leaving filesystem unchanged\."),
    re.compile(r"\S+: \d+ files, \d+/\d+ clusters"),
    re.compile(r"exfatprogs version"),
    re.compile(r"\S+: clean\. directories \d+, files \d+"),
    re.compile(r"\s*$"),
)
# The free-cluster count in FAT32's information sector is a hint that the
# format lets go stale, and that Linux does not keep on the disk as it goes.
STALE_FREE_COUNT = (re.compile(r"Free cluster summary wrong"), re.compile(r"\s*Auto-correcting\."))


def checker_complaints(fs, disk):
    """The checker's lines that tell of damage (none for a sound disk), and
    whether it found FAT32's free-cluster count stale."""
    if fs.name in ("fat32", "exfat"):
        command = ["fsck.fat", "-n", disk] if fs.name == "fat32" else ["fsck.exfat", "-n", disk]
        result = run(command)
        lines = result.stdout.decode(errors="replace").splitlines()
        stale = [line for line in lines if any(p.match(line) for p in STALE_FREE_COUNT)]
        complaints = [
            line for line in lines if line not in stale and not any(p.match(line) for p in BENIGN_CHECK_LINES)
        ]
        if result.returncode not in (0, 1) and not complaints:
            complaints = ["%s exited with status %d" % (command[0], result.returncode)]
        return complaints, bool(stale)
    command = {
        "ext4": ["e2fsck", "-fn", disk],
        "xfs": ["xfs_repair", "-n", disk],
        "btrfs": ["btrfs", "check", "--readonly", disk],
    }[fs.name]
    result = run(command)
    if result.returncode == 0:
        return [], False
    lines = result.stdout.decode(errors="replace").splitlines()
    return ["%s exited with status %d" % (command[0], result.returncode)] + lines[-5:], False


UNREADABLE = object()


def read_back(fs, disk, scratch):
    """(BIOSRom.bin's bytes, None or UNREADABLE; the names in the folder;
    what the checker found)."""
    if fs.name == "fat32":
        checked = checker_complaints(fs, disk)
        listing = mtools("mdir", disk, "-b", "::/").stdout.decode(errors="replace")
        names = [line.strip()[3:].rstrip("/") for line in listing.splitlines() if line.strip().startswith("::/")]
        data = None
        if "BIOSRom.bin" in names:
            copy = os.path.join(scratch, "read-back.bin")
            result = run(["mcopy", "-i", disk, "-n", "::/BIOSRom.bin", copy], env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
            if result.returncode != 0:
                # An entry whose cluster chain is gone or free: no bytes at all.
                return UNREADABLE, names, checked
            with open(copy, "rb") as file:
                data = file.read()
            os.unlink(copy)
        return data, names, checked
    if fs.name == "exfat":
        checked = checker_complaints(fs, disk)
    with mounted(fs, disk, read_only=True) as root:
        names = sorted(os.listdir(root))
        data = None
        if "BIOSRom.bin" in names:
            with open(os.path.join(root, "BIOSRom.bin"), "rb") as file:
                data = file.read()
    if fs.name != "exfat":
        # After the mount has replayed the journal.
        checked = checker_complaints(fs, disk)
    return data, names, checked


# ---- one trial ----


@dataclasses.dataclass
class Trial:
    fs: str
    writer: str
    moment: str
    outcome: str = ""  # new, previous, missing, other, or broken
    success_seen: bool = False
    cut_at: float = 0.0  # seconds after the writer started
    run_time: float = 0.0  # seconds from the writer's start to its success line
    temporaries: int = 0
    stray_names: tuple = ()
    complaints: tuple = ()
    stale_free_count: bool = False
    temporary_damage: tuple = ()
    log_size_at_success: int = 0
    failures: tuple = ()
    note: str = ""


class Guest:
    """What every trial boots."""

    def __init__(self, kernel, initramfs, accel):
        self.kernel = kernel
        self.initramfs = initramfs
        self.accel = accel

    def command(self, disk, mount_type, writer, write_log=None):
        drive = ["-drive", "file=%s,format=raw,if=virtio,cache=writeback" % disk]
        if write_log:
            # Every write and flush that reaches the disk, in order, for replay.
            drive = [
                "-blockdev", "driver=file,filename=%s,node-name=disk,cache.direct=off" % disk,
                "-blockdev", "driver=file,filename=%s,node-name=log,cache.direct=off" % write_log,
                "-blockdev", "driver=blklogwrites,file=disk,log=log,node-name=logged,log-sector-size=%d" % LOG_SECTOR,
                "-device", "virtio-blk-pci,drive=logged",
            ]  # fmt: skip
        return [
            "qemu-system-x86_64",
            "-accel", self.accel,
            "-nodefaults", "-no-user-config", "-no-reboot",
            "-m", "512",
            "-display", "none",
            "-serial", "stdio",
            "-kernel", self.kernel,
            "-initrd", self.initramfs,
            "-append", "console=ttyS0 quiet loglevel=1 panic=-1 powercut.fs=%s powercut.writer=%s" % (mount_type, writer),
        ] + drive  # fmt: skip


def boot_and_cut(guest, disk, fs, trial, cut_delay, timeout=TRIAL_TIMEOUT, write_log=None):
    """Boots the guest on the disk and kills qemu at the planned moment:
    cut_delay seconds after the writer starts, or with cut_delay None, 0 to
    50 ms after its success line. Returns the console's bytes."""
    process = subprocess.Popen(
        guest.command(disk, fs.mount_type, trial.writer, write_log),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
    )
    console = bytearray()
    deadline = time.monotonic() + timeout
    started = None
    cut = None
    try:
        while True:
            now = time.monotonic()
            if cut is not None and now >= cut:
                break
            if now >= deadline:
                raise RuntimeError("no cut within %d s" % timeout)
            wait = min(deadline, cut if cut is not None else deadline) - now
            ready, _, _ = select.select([process.stdout], [], [], wait)
            if not ready:
                continue
            chunk = os.read(process.stdout.fileno(), 65536)
            now = time.monotonic()
            if not chunk:
                raise RuntimeError("the guest stopped by itself")
            console += chunk
            if started is None and b"@@start" in console:
                started = now
                if cut_delay is not None:
                    cut = started + cut_delay
            if b"@@mount failed" in console:
                raise RuntimeError("the guest could not mount its disk")
            if started is not None and not trial.success_seen and SUCCESS in console[console.index(b"@@start") :]:
                trial.success_seen = True
                trial.run_time = now - started
                if write_log:
                    trial.log_size_at_success = os.path.getsize(write_log)
                if cut_delay is None:
                    cut = now + random.uniform(0, AFTER_SUCCESS_WINDOW)
            if b"@@status" in console and cut is None:
                raise RuntimeError("the writer ended without its success line")
        process.send_signal(signal.SIGKILL)
        trial.cut_at = time.monotonic() - started
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()
        process.stdout.close()
    return bytes(console)


# A checker's closing counts, which say nothing of their own once the lines
# before them are accounted for.
CHECK_SUMMARIES = (
    re.compile(r"\S+: corrupted\. directories \d+, files \d+"),
    re.compile(r"\S+: files corrupted \d+, files fixed \d+"),
    re.compile(r"Reclaimed \d+ unused clusters"),
)


def split_temporary_damage(complaints, temporaries):
    """(complaints about anything else, complaints about a left-over named
    temporary). FAT32 and exFAT order no metadata writes, so a temporary cut
    short may have an entry whose clusters are still marked free; that is the
    temporary's own damage, and the checker truncates it."""
    other, temporary, summaries = [], [], []
    about_temporary = False
    for line in complaints:
        if line[:1].isspace():
            (temporary if about_temporary else other).append(line)
        elif any(name in line for name in temporaries):
            about_temporary = True
            temporary.append(line)
        elif any(p.match(line) for p in CHECK_SUMMARIES):
            summaries.append(line)
        else:
            about_temporary = False
            other.append(line)
    if other or not temporary:
        return other + summaries, temporary
    return [], temporary + summaries


def described(trial):
    return trial.outcome + (" (%s)" % trial.note if trial.note else "")


def judge(trial, fs, data, names, checked, image, previous):
    complaints, trial.stale_free_count = checked
    if data is None:
        trial.outcome = "missing"
    elif data is UNREADABLE:
        trial.outcome = "other"
        trial.note = "unreadable"
    elif data == image:
        trial.outcome = "new"
    elif data == previous:
        trial.outcome = "previous"
    else:
        trial.outcome = "other"
        trial.note = "empty" if not data else "%d bytes%s" % (len(data), ", all zero" if data.count(0) == len(data) else "")
    others = [name for name in names if name not in ("BIOSRom.bin", "tempdir", "lost+found")]
    temporaries = [name for name in others if TEMPORARY.fullmatch(name)]
    trial.temporaries = len(temporaries)
    trial.stray_names = tuple(name for name in others if name not in temporaries or fs.unnamed_files)
    if fs.unnamed_files:
        trial.complaints = tuple(complaints)
    else:
        other, damage = split_temporary_damage(complaints, temporaries)
        trial.complaints, trial.temporary_damage = tuple(other), tuple(damage)
    failures = []
    if trial.success_seen and trial.outcome != "new":
        failures.append("after the success line BIOSRom.bin is %s, not the new image" % described(trial))
    elif trial.outcome not in ("new", "previous"):
        failures.append("BIOSRom.bin is %s" % described(trial))
    if trial.stray_names:
        failures.append("left in the folder: %s" % ", ".join(trial.stray_names))
    if trial.complaints:
        failures.append("checker: %s" % " | ".join(trial.complaints))
    trial.failures = tuple(failures)


def run_trial(guest, prepared, work, trial, cut_delay, image, previous):
    fs = FILE_SYSTEMS[trial.fs]
    scratch = tempfile.mkdtemp(prefix="trial-%s-" % trial.fs, dir=work)
    disk = os.path.join(scratch, "disk.raw")
    try:
        check(["cp", "--sparse=always", prepared[trial.fs], disk])
        console = boot_and_cut(guest, disk, fs, trial, cut_delay)
        data, names, checked = read_back(fs, disk, scratch)
        judge(trial, fs, data, names, checked, image, previous)
        if trial.failures and os.environ.get("BRINDLECAST_POWER_CUT_KEEP"):
            keep = os.path.join(work, "failed")
            os.makedirs(keep, exist_ok=True)
            base = os.path.join(keep, os.path.basename(scratch))
            os.rename(disk, base + ".raw")
            with open(base + ".console", "wb") as out:
                out.write(console)
    except Exception as error:  # a trial that gave no outcome fails the run
        trial.outcome = "broken"
        trial.failures = ("trial broken: %s" % error,)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return trial


# ---- replaying a log of the disk's writes ----

LOG_SECTOR = 512
LOG_MAGIC = 0x6A736677736872
LOG_FLUSH, LOG_FUA, LOG_DISCARD, LOG_MARK = 1, 2, 4, 8


@dataclasses.dataclass
class LoggedWrite:
    offset: int
    data: bytes
    flags: int
    log_end: int  # where the entry ends in the log


def parse_write_log(path, disk_size):
    """The entries of qemu's blklogwrites log (the dm-log-writes layout): a
    super block, then for each request a header sector and its data. A cut
    leaves the count in the super block stale and the last entry short, so
    entries are read up to the first one that does not fit."""
    with open(path, "rb") as file:
        log = file.read()
    magic, _version, _count, sector_size = struct.unpack_from("<QQQI", log, 0)
    if magic != LOG_MAGIC or sector_size != LOG_SECTOR:
        raise RuntimeError("not a write log")
    entries = []
    position = sector_size
    while position + sector_size <= len(log):
        sector, sectors, flags, _ = struct.unpack_from("<QQQQ", log, position)
        end = position + sector_size * (1 + sectors)
        if flags & ~(LOG_FLUSH | LOG_FUA | LOG_DISCARD | LOG_MARK) or end > len(log):
            break
        if flags == 0 and sectors == 0:
            break
        if (sector + sectors) * sector_size > disk_size:
            break
        data = b"" if flags & LOG_DISCARD else log[position + sector_size : end]
        entries.append(LoggedWrite(sector * sector_size, data, flags, end))
        position = end
    return entries


def apply_writes(path, writes):
    with open(path, "r+b") as disk:
        for write in writes:
            # A discard may or may not have cleared the blocks: leave them.
            if write.data:
                disk.seek(write.offset)
                disk.write(write.data)


def crash_states(entries, between, generator):
    """(name, writes that reached the device, whether the success line's
    flush is among them) for each state a disk may be left in: everything up
    to each flush, and between flushes everything up to the last flush plus
    writes completed with FUA plus any subset of the other writes since."""
    flushes = [index for index, entry in enumerate(entries) if entry.flags & LOG_FLUSH]
    states = []
    bounds = [-1] + flushes + [len(entries)]
    for number, (low, high) in enumerate(zip(bounds, bounds[1:])):
        durable = entries[: low + 1]
        states.append(("flush %d" % number, durable, low))
        pending = list(range(low + 1, high))
        if not pending:
            continue
        for _ in range(between):
            cut = generator.choice(pending)
            kept = [
                entries[index]
                for index in range(low + 1, cut + 1)
                if entries[index].flags & LOG_FUA or generator.random() < 0.5
            ]
            states.append(("between %d" % number, durable + kept, low))
    return states


def replay_trial(guest, prepared, work, fs_name, between, image, previous, jobs):
    """One logged run of the tool, then every crash state its writes allow,
    read back as a cut disk is. Returns one Trial per state."""
    fs = FILE_SYSTEMS[fs_name]
    scratch = tempfile.mkdtemp(prefix="trial-%s-replay-" % fs_name, dir=work)
    disk = os.path.join(scratch, "disk.raw")
    write_log = os.path.join(scratch, "writes.log")
    try:
        check(["cp", "--sparse=always", prepared[fs_name], disk])
        open(write_log, "wb").close()
        run_record = Trial(fs_name, "tool", "replay")
        # Cut as after any success line; the last state is the disk as the cut
        # left it.
        boot_and_cut(guest, disk, fs, run_record, cut_delay=None, write_log=write_log)
        if not run_record.success_seen:
            raise RuntimeError("the logged run gave no success line")
        entries = parse_write_log(write_log, DISK_SIZE)
        whole = os.path.join(scratch, "whole.raw")
        check(["cp", "--sparse=always", prepared[fs_name], whole])
        apply_writes(whole, entries)
        if run(["cmp", "-s", whole, disk]).returncode != 0:
            raise RuntimeError("replaying the whole log does not give the disk that the run left")
        os.unlink(whole)
        # The success line follows the last flush that was logged before it.
        committed = max(
            (i for i, e in enumerate(entries) if e.flags & LOG_FLUSH and e.log_end <= run_record.log_size_at_success),
            default=-1,
        )
        generator = random.Random()
        states = crash_states(entries, between, generator)

        def read_state(numbered):
            number, (name, writes, last_flush) = numbered
            trial = Trial(fs_name, "tool", "replayed")
            trial.success_seen = committed >= 0 and last_flush >= committed
            state = os.path.join(scratch, "state-%d" % number)
            os.mkdir(state)
            try:
                state_disk = os.path.join(state, "disk.raw")
                check(["cp", "--sparse=always", prepared[fs_name], state_disk])
                apply_writes(state_disk, writes)
                data, names, checked = read_back(fs, state_disk, state)
                judge(trial, fs, data, names, checked, image, previous)
                trial.note = name + (", " + trial.note if trial.note else "")
            except Exception as error:
                trial.outcome = "broken"
                trial.failures = ("state broken: %s" % error,)
            finally:
                shutil.rmtree(state, ignore_errors=True)
            return trial

        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            trials = list(pool.map(read_state, enumerate(states)))
        log(
            "  %-6s logged run: %d writes, %d flushes, %d states, %d flagged"
            % (
                fs_name,
                len(entries),
                sum(1 for e in entries if e.flags & LOG_FLUSH),
                len(trials),
                sum(1 for t in trials if t.failures),
            )
        )
        for trial in trials:
            if trial.failures:
                log("    %s: %s" % (trial.note, "; ".join(trial.failures)))
        return trials
    except Exception as error:
        return [Trial(fs_name, "tool", "replayed", outcome="broken", failures=("replay broken: %s" % error,))]
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# ---- the sweep ----


def probe_accel(guest, prepared, work):
    """KVM where a probe boot gets to the writer quickly; TCG otherwise, since
    on some hosts a KVM guest stalls at boot."""
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return "tcg"
    probe = Guest(guest.kernel, guest.initramfs, "kvm")
    trial = Trial("ext4", "tool", "probe")
    scratch = tempfile.mkdtemp(prefix="probe-", dir=work)
    disk = os.path.join(scratch, "disk.raw")
    try:
        check(["cp", "--sparse=always", prepared["ext4"], disk])
        boot_and_cut(probe, disk, FILE_SYSTEMS["ext4"], trial, cut_delay=0.0, timeout=8)
        return "kvm"
    except Exception:
        return "tcg"
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def run_phase(trials, guest, prepared, work, image, previous, jobs, run_times):
    """Runs the trials in parallel; a trial cut during the run is cut at a
    uniform moment within the run time measured for its file system and
    writer."""
    done = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = []
        for trial in trials:
            if trial.moment == "after success":
                delay = None
            else:
                delay = random.uniform(0, run_times[(trial.fs, trial.writer)])
            futures.append(pool.submit(run_trial, guest, prepared, work, trial, delay, image, previous))
        for future in concurrent.futures.as_completed(futures):
            trial = future.result()
            done.append(trial)
            verdict = "FLAGGED" if trial.failures else "ok"
            log(
                "  %-6s %-14s %-13s cut %6.3f s%s: %-8s %s%s"
                % (
                    trial.fs,
                    trial.writer,
                    trial.moment,
                    trial.cut_at,
                    " (after success)" if trial.success_seen and trial.moment != "after success" else "",
                    trial.outcome,
                    verdict,
                    (" - " + "; ".join(trial.failures)) if trial.failures else "",
                )
            )
    return done


def table(trials, writer):
    """Markdown rows: file system x moment x outcome."""
    rows = collections.OrderedDict()
    for trial in trials:
        if trial.writer != writer:
            continue
        row = rows.setdefault((trial.fs, trial.moment), collections.Counter())
        row["trials"] += 1
        row[trial.outcome] += 1
        row["temporary left"] += 1 if trial.temporaries else 0
        row["checker complaint"] += 1 if trial.complaints else 0
        row["temporary damaged"] += 1 if trial.temporary_damage else 0
        row["stale free count"] += 1 if trial.stale_free_count else 0
        row["success line seen"] += 1 if trial.success_seen else 0
        row["failed"] += 1 if trial.failures else 0
    columns = (
        "trials",
        "success line seen",
        "new",
        "previous",
        "missing",
        "other",
        "temporary left",
        "temporary damaged",
        "checker complaint",
        "stale free count",
        "failed",
    )
    lines = [
        "| file system | cut | " + " | ".join(columns) + " |",
        "| --- | --- |" + " ---: |" * len(columns),
    ]
    order = {name: index for index, name in enumerate(FILE_SYSTEMS)}
    for (fs, moment), counts in sorted(rows.items(), key=lambda item: (order[item[0][0]], MOMENTS.index(item[0][1]))):
        lines.append("| %s | %s | " % (fs, moment) + " | ".join(str(counts[column]) for column in columns) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True, help="the static brindlecast to run in the guest")
    parser.add_argument("--work", required=True, help="folder for the kernel cache, disks and trials")
    parser.add_argument("--after-success", type=int, default=3, help="cuts after the success line, per file system")
    parser.add_argument("--during-run", type=int, default=5, help="cuts at random moments, per file system")
    parser.add_argument(
        "--sweep-variable",
        metavar="NAME",
        help="an environment variable that, when set, gives the cuts of each kind per file system instead",
    )
    parser.add_argument("--file-systems", default=",".join(FILE_SYSTEMS), help="comma-separated")
    parser.add_argument("--wrong-writers", action="store_true", help="also show that the harness flags wrong writers")
    parser.add_argument(
        "--recipes",
        default="",
        help="comma-separated orders of syncs (%s) to measure beside the tool, reported only" % ", ".join(RECIPES),
    )
    parser.add_argument(
        "--replay",
        type=int,
        default=0,
        help="logged runs per file system whose every crash state (writes up to each flush, and subsets between) is read back",
    )
    parser.add_argument("--replay-between", type=int, default=4, help="random states between two flushes")
    parser.add_argument("--jobs", type=int, default=0, help="trials at once (default: one per core)")
    parser.add_argument("--accel", choices=("auto", "tcg", "kvm"), default="auto")
    parser.add_argument("--table", help="also write the table to this file")
    options = parser.parse_args()

    after, during = options.after_success, options.during_run
    if options.sweep_variable and os.environ.get(options.sweep_variable):
        after = during = int(os.environ[options.sweep_variable])
    file_systems = options.file_systems.split(",")
    # One guest per core: each runs on one host thread under TCG.
    jobs = options.jobs or len(os.sched_getaffinity(0))
    work = os.path.abspath(options.work)
    os.makedirs(work, exist_ok=True)
    began = time.monotonic()

    with locked(os.path.join(work, ".run-lock")):
        for leftover in glob.glob(os.path.join(work, "trial-*")) + glob.glob(os.path.join(work, "probe-*")):
            shutil.rmtree(leftover, ignore_errors=True)
        kernel, root, version = fetch_kernel(work)
        initramfs = os.path.join(work, "initramfs.cpio")
        make_initramfs(initramfs, options.tool, root, version)
        package, image, previous = package_and_images()
        disks = os.path.join(work, "disks")
        shutil.rmtree(disks, ignore_errors=True)
        os.makedirs(disks)
        with open(os.path.join(disks, "winflash.fd"), "wb") as out:
            out.write(package)
        with open(os.path.join(disks, "BIOSRom.bin"), "wb") as out:
            out.write(previous)
        prepared = {}
        for name in FILE_SYSTEMS:
            prepared[name] = os.path.join(disks, name + ".raw")
            prepare_disk(FILE_SYSTEMS[name], prepared[name], package, previous, disks)
        guest = Guest(kernel, initramfs, "tcg")
        guest.accel = probe_accel(guest, prepared, work) if options.accel == "auto" else options.accel
        log(
            "Guest: %s under %s; %d cuts after the success line and %d during the run per file system; %d at once"
            % (os.path.basename(kernel), guest.accel, after, during, jobs)
        )

        measured = ["tool"] + [name for name in options.recipes.split(",") if name]
        plans = [(fs, writer) for writer in measured for fs in file_systems]
        if options.wrong_writers:
            plans += [(fs, writer) for writer in WRONG_WRITERS for fs in WRONG_WRITER_FILE_SYSTEMS]
        # The first cuts measure how long a run takes, for the random ones.
        first = []
        for fs, writer in plans:
            count = after if writer in measured else 3
            if writer in measured and during:
                count = max(count, 1)
            first += [Trial(fs, writer, "after success") for _ in range(count)]
        log("Cuts after the success line:")
        trials = run_phase(first, guest, prepared, work, image, previous, jobs, {})
        # The median run, so that most random cuts fall before the success line.
        measured_times = collections.defaultdict(list)
        for trial in trials:
            if trial.success_seen:
                measured_times[(trial.fs, trial.writer)].append(trial.run_time)
        run_times = collections.defaultdict(float)
        for key, times in measured_times.items():
            run_times[key] = sorted(times)[len(times) // 2]
        if after == 0:
            trials = [trial for trial in trials if trial.writer not in measured]
        second = [Trial(fs, w, "during run") for w in measured for fs in file_systems for _ in range(during)]
        if second:
            for fs, writer in plans:
                if run_times[(fs, writer)] == 0:
                    run_times[(fs, writer)] = 3.0
            log("Cuts at random moments of the run:")
            trials += run_phase(second, guest, prepared, work, image, previous, jobs, run_times)
        if options.replay:
            log("Logged runs, replayed to each crash state:")
            for fs in file_systems:
                for _ in range(options.replay):
                    trials += replay_trial(
                        guest, prepared, work, fs, options.replay_between, image, previous, jobs
                    )
        shutil.rmtree(disks, ignore_errors=True)

    tool_trials = [trial for trial in trials if trial.writer == "tool"]
    report = ["BIOSRom.bin after a power cut, the tool (%d trials):" % len(tool_trials), "", table(trials, "tool")]
    failed = [trial for trial in tool_trials if trial.failures]
    for recipe in measured[1:]:
        report += ["", "Order of syncs '%s':" % recipe, "", "    " + RECIPES[recipe], "", table(trials, recipe)]
    if options.wrong_writers:
        for writer in WRONG_WRITERS:
            mine = [trial for trial in trials if trial.writer == writer]
            flagged = [trial for trial in mine if trial.failures]
            report += ["", "Wrong writer '%s', flagged in %d of %d:" % (writer, len(flagged), len(mine)), ""]
            report.append(table(trials, writer))
            if not flagged or any(trial.outcome == "broken" for trial in mine):
                failed.append(Trial("-", writer, "-", failures=("the harness did not flag this wrong writer",)))
    report += ["", "%d s in all" % (time.monotonic() - began)]
    text = "\n".join(report)
    log("\n" + text)
    if options.table:
        with open(options.table, "w") as out:
            out.write(text + "\n")
    if failed:
        log("\nFAILED: %d trial(s) broke the promise or gave no outcome" % len(failed))
        for trial in failed:
            log("  %s %s %s: %s" % (trial.fs, trial.writer, trial.moment, "; ".join(trial.failures)))
        return 1
    log("\nEvery trial held.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
