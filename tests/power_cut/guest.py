"""The guest: Debian's kernel and its modules, the initramfs that runs a
writer or reads disks back, and the qemu command that boots it."""

import glob
import lzma
import os
import re
import select
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import zlib

from host import check, locked, run, unpacked
from verdict import LOG_SECTOR

HERE = os.path.dirname(os.path.abspath(__file__))

# The kernels a run can boot, by the name given on the command line: each
# but the last is the package that a Debian 12 metapackage depends on. The
# last is Debian sid's, pinned to the version that sid's linux-image-amd64
# depended on when it came here, since that moves on; it is fetched through
# apt lists of the test's own, which list sid (sid_apt).
KERNELS = {
    "6.1": "linux-image-amd64",
    "6.12": "linux-image-6.12-amd64",
    "7.2": "linux-image-7.2.13+deb14-amd64",
}
SID_KERNELS = {"7.2": "7.2.13-1"}
# Sid's image package holds nothing but its dependencies: the kernel
# (vmlinuz), its modules and its modules.builtin, each under
# usr/lib/modules/VERSION/, and no boot/.
SID_PARTS = ("linux-binary-", "linux-modules-", "linux-base-")
DISK_MODULES = ("virtio_pci", "virtio_blk")
INSMOD_LINE = re.compile(r"insmod (.*?[.]ko(?:[.][a-z]+)?)(?: |$)")
MEMORY_MIB = 512
MONITOR_TIMEOUT = 60


def kernel_package(metapackage):
    """The versioned package that the metapackage depends on."""
    for attempt in range(2):
        result = run(["apt-cache", "depends", metapackage], stderr=subprocess.DEVNULL)
        match = re.search(rb"Depends: (linux-image-[0-9][^\s]*)", result.stdout or b"")
        if match:
            return match.group(1).decode()
        if attempt == 0:
            run(["apt-get", "-o", "DPkg::Lock::Timeout=900", "update"])
    return None


def debian_mirror():
    """The address of the Debian archive that this system's sources name,
    as its lists label it; None when they name none. The lists come first
    where there are none yet."""
    for attempt in range(2):
        result = run(["apt-get", "indextargets", "--format", "$(REPO_URI)", "Created-By: Packages", "Label: Debian"],
                     stderr=subprocess.DEVNULL)
        mirrors = (result.stdout or b"").decode().split()
        if mirrors:
            return mirrors[0]
        if attempt == 0:
            run(["apt-get", "-o", "DPkg::Lock::Timeout=900", "update"])
    return None


def sid_apt(cache):
    """The environment under which apt-get fetches from sid: a configuration
    of the test's own, in the cache, whose lists name sid on the mirror that
    this system's Debian sources name, and whose package state is empty, so
    that the system's sources, lists and dpkg stay as they are."""
    folder = os.path.join(cache, "sid-apt")
    for name in ("lists/partial", "archives/partial", "sources.list.d", "preferences.d"):
        os.makedirs(os.path.join(folder, name), exist_ok=True)
    mirror = debian_mirror()
    if mirror is None:
        raise RuntimeError("this system's apt sources name no Debian mirror to fetch sid's kernel from")
    with open(os.path.join(folder, "sources.list"), "w") as sources:
        sources.write("deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s sid main\n" % mirror)
    open(os.path.join(folder, "status"), "a").close()
    configuration = os.path.join(folder, "apt.conf")
    with open(configuration, "w") as out:
        for key, name in (
            ("Dir::Etc::SourceList", "sources.list"), ("Dir::Etc::SourceParts", "sources.list.d"),
            ("Dir::Etc::Preferences", "preferences"), ("Dir::Etc::PreferencesParts", "preferences.d"),
            ("Dir::State::Lists", "lists"), ("Dir::State::status", "status"), ("Dir::Cache", ""),
        ):  # fmt: skip
            out.write('%s "%s";\n' % (key, os.path.join(folder, name)))
        out.write('APT::Architectures { "amd64"; };\nAcquire::Languages "none";\n')
    return dict(os.environ, APT_CONFIG=configuration)


def download_sid_kernel(cache, package, pinned, download):
    """Fetches the .deb files of sid's split kernel package, at its pinned
    version, into the folder `download`."""
    environment = sid_apt(cache)
    check(["apt-get", "update"], env=environment)
    version = package[len("linux-image-") :]
    check(["apt-get", "download"] + ["%s%s=%s" % (part, version, pinned) for part in SID_PARTS],
          cwd=download, env=environment)


def fetch_kernel(work, kernel):
    """The kernel's image, the folder whose lib/modules holds its module
    tree, and its version, unpacked from Debian's packages into the work
    folder once and kept there."""
    cache = os.path.join(work, "kernel")
    os.makedirs(cache, exist_ok=True)
    pinned = SID_KERNELS.get(kernel)
    with locked(os.path.join(cache, ".lock")):
        package = KERNELS[kernel] if pinned else kernel_package(KERNELS[kernel])
        if package is None:
            # "6.1." and not "6.1", which 6.12 would match too.
            pattern = os.path.join(cache, "linux-image-%s.*" % kernel, "unpacked")
            unpacked_before = sorted(glob.glob(pattern))
            if not unpacked_before:
                raise RuntimeError("apt knows no %s and no such kernel is cached" % KERNELS[kernel])
            package = unpacked_before[-1].split(os.sep)[-2]
    version = package[len("linux-image-") :]
    downloader = (lambda folder: download_sid_kernel(cache, package, pinned, folder)) if pinned else None
    root = unpacked(os.path.join(cache, package), [package],
                    lambda root: check(["depmod", "-b", modules_root(root, kernel), version]), downloader)
    if pinned:
        image = os.path.join(root, "usr", "lib", "modules", version, "vmlinuz")
    else:
        image = os.path.join(root, "boot", "vmlinuz-" + version)
    return image, modules_root(root, kernel), version


def modules_root(root, kernel):
    """The folder of the unpacked packages under which lib/modules lies, as
    depmod and modprobe take it: sid's packages have it in usr/."""
    return os.path.join(root, "usr") if kernel in SID_KERNELS else root


def module_order(root, version, names):
    """Module files in the order they load, each once; None when the kernel
    lacks one of them."""
    order = []
    for name in names:
        result = run(["modprobe", "-d", root, "-S", version, "--show-depends", name])
        if result.returncode != 0:
            return None
        for line in result.stdout.decode().splitlines():
            # "insmod PATH [OPTIONS]", the path as it is, spaces and all;
            # "builtin NAME" lines need nothing loaded.
            insmod = INSMOD_LINE.match(line)
            if insmod and insmod.group(1) not in order:
                order.append(insmod.group(1))
    return order


def module_bytes(path):
    """A module as busybox's insmod takes it: 6.12's come compressed."""
    with open(path, "rb") as file:
        data = file.read()
    return lzma.decompress(data) if path.endswith(".xz") else data


def loaded_name(path):
    name = os.path.basename(path)
    return name[: -len(".xz")] if name.endswith(".xz") else name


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


def make_initramfs(path, tool, module_sets, writers, files=None, programs=None):
    """module_sets: the modules each mount type needs, by mount type; files:
    more files, by their path in the initramfs; programs: more programs, the
    host's paths by their path in the initramfs."""
    directory = stat.S_IFDIR | 0o755
    folders = ("bin", "dev", "proc", "sys", "tmp", "modules", "writers", "lease")
    entries = [(name, directory, b"", (0, 0)) for name in folders]
    entries.append(("dev/console", stat.S_IFCHR | 0o600, b"", (5, 1)))

    def add_file(name, data, mode=0o755):
        # The kernel makes no folder that an entry's path needs.
        parent = os.path.dirname(name)
        if parent and not any(entry[0] == parent for entry in entries):
            add_folder(parent)
        entries.append((name, stat.S_IFREG | mode, data, (0, 0)))

    def add_folder(name):
        parent = os.path.dirname(name)
        if parent and not any(entry[0] == parent for entry in entries):
            add_folder(parent)
        entries.append((name, directory, b"", (0, 0)))

    scripts = (("init", "guest_init.sh"), ("lease.sh", "guest_lease.sh"), ("share.sh", "guest_share.sh"),
               ("nfs.sh", "guest_nfs.sh"), ("runs.sh", "guest_runs.sh"))
    for name, script in scripts:
        with open(os.path.join(HERE, script), "rb") as body:
            add_file(name, body.read())
    with open(shutil.which("busybox") or "/bin/busybox", "rb") as busybox:
        add_file("bin/busybox", busybox.read())
    with open(tool, "rb") as binary:
        add_file("brindlecast", binary.read())
    for name, body in writers.items():
        add_file("writers/" + name, body.encode())
    for name, data in (files or {}).items():
        add_file(name, data, mode=0o644)
    for name, program in (programs or {}).items():
        with open(program, "rb") as binary:
            add_file(name, binary.read())
    included = set()
    for mount_type, order in module_sets.items():
        add_file("modules/%s.order" % mount_type, "".join(loaded_name(m) + "\n" for m in order).encode())
        for module in order:
            if module not in included:
                included.add(module)
                add_file("modules/" + loaded_name(module), module_bytes(module), mode=0o644)
    with open(path, "wb") as out:
        out.write(cpio_newc(entries))


class Guest:
    """What every trial of one kernel boots."""

    def __init__(self, kernel, kernel_image, initramfs, accel):
        self.kernel = kernel  # the name on the command line, as 6.12
        self.kernel_image = kernel_image
        self.initramfs = initramfs
        self.accel = accel

    def command(self, disks, arguments, write_log=None, merge_logged=True, shares=()):
        """qemu for the disks (the first one logged to write_log when
        given, with qemu's merging of its requests unless merge_logged is
        false) and the host's folders shared over 9p, each a (tag, folder),
        its kernel told the words in arguments."""
        drives = []
        for tag, folder in shares:
            drives += ["-virtfs", "local,path=%s,mount_tag=%s,security_model=none,id=%s" % (qemu_value(folder), tag, tag)]
        for number, disk in enumerate(disks):
            if number == 0 and write_log:
                # Every write and flush that reaches the disk, in order, for
                # replay, in sectors of the size the log's parser reads.
                merging = "on" if merge_logged else "off"
                drives += [
                    "-blockdev", "driver=file,filename=%s,node-name=disk,cache.direct=off" % qemu_value(disk),
                    "-blockdev", "driver=file,filename=%s,node-name=log,cache.direct=off" % qemu_value(write_log),
                    "-blockdev", "driver=blklogwrites,file=disk,log=log,node-name=logged,log-sector-size=%d" % LOG_SECTOR,
                    "-device", "virtio-blk-pci,drive=logged,request-merging=%s" % merging,
                ]  # fmt: skip
            else:
                drives += ["-drive", "file=%s,format=raw,if=virtio,cache=writeback" % qemu_value(disk)]
        if write_log:
            # The logged run is stopped through the monitor before its kill.
            drives += ["-monitor", "unix:%s,server=on,wait=off" % monitor_path(write_log)]
        return [
            "qemu-system-x86_64",
            "-accel", self.accel,
            "-nodefaults", "-no-user-config", "-no-reboot",
            "-m", str(MEMORY_MIB),
            "-display", "none",
            "-serial", "stdio",
            "-kernel", self.kernel_image,
            "-initrd", self.initramfs,
            "-append", "console=ttyS0 quiet loglevel=1 panic=-1 " + " ".join(arguments),
        ] + drives  # fmt: skip

    def start(self, disks, arguments, write_log=None, merge_logged=True, shares=()):
        return subprocess.Popen(
            self.command(disks, arguments, write_log, merge_logged, shares),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )

    def run_to_end(self, disks, arguments, timeout):
        """Boots, and returns the console once the guest has powered off."""
        process = self.start(disks, arguments)
        console = bytearray()
        deadline = time.monotonic() + timeout
        try:
            while True:
                chunk = read_console(process, deadline - time.monotonic())
                if chunk is None:
                    raise RuntimeError("the guest did not power off within %d s" % timeout)
                if not chunk:
                    break
                console += chunk
        finally:
            stop(process)
        return bytes(console)


def qemu_value(path):
    """A path as a value in one of qemu's comma-separated options, where a
    comma is written twice: a checkout's path may hold one."""
    return path.replace(",", ",,")


def monitor_path(write_log):
    """A socket beside the log may be past the length a socket's path may
    have; one in the system's temporary folder, named after the log, is not."""
    return os.path.join(tempfile.gettempdir(), "power-cut-%x.monitor" % zlib.crc32(write_log.encode()))


def stop_guest(write_log):
    """Pauses the guest of a logged run and waits until qemu has finished the
    writes in flight, so that the log and the disk agree when it is killed:
    a kill alone can land between a write to the disk and its log entry."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as monitor:
        monitor.settimeout(MONITOR_TIMEOUT)
        monitor.connect(monitor_path(write_log))
        os.unlink(monitor_path(write_log))
        answer = bytearray()
        sent = False
        # The prompt comes once on connecting, and again when "stop" is done.
        while answer.count(b"(qemu)") < 2:
            if b"(qemu)" in answer and not sent:
                monitor.sendall(b"stop\n")
                sent = True
            chunk = monitor.recv(4096)
            if not chunk:
                raise RuntimeError("the monitor closed before the guest stopped")
            answer += chunk


def read_console(process, wait):
    """The console's next bytes: empty at its end, None when none came
    within wait seconds."""
    ready, _, _ = select.select([process.stdout], [], [], max(wait, 0))
    if not ready:
        return None
    return os.read(process.stdout.fileno(), 65536)


def drain_console(process):
    """What qemu wrote to the console before it died, to the pipe's end."""
    rest = bytearray()
    while True:
        chunk = read_console(process, 5.0)
        if not chunk:
            return bytes(rest)
        rest += chunk


def stop(process):
    if process.poll() is None:
        process.kill()
    process.wait()
    process.stdout.close()
