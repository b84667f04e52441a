"""Debian's trees and kernels for the Arm guests, unpacked by mmdebstrap
into a cache of this machine's, once, and the disk that each tree becomes.

mmdebstrap makes its own apt configuration in the tree, with the package
lists of the tree's own suite and architecture: the system's dpkg and its
sources are left alone. Nothing is configured: packages are only unpacked
(the extract variant), so that no program of the tree runs here, and the
little that a configured system would have (the users, the kernel's module
index) is made by hand.
"""

import fcntl
import glob
import hashlib
import os
import shutil
import subprocess
import tempfile

# What the end-to-end cases run in the guest, beside Python.
SUITE_PROGRAMS = (
    "python3", "strace", "gdb", "util-linux", "mount", "e2fsprogs", "dosfstools", "squashfs-tools",
    "erofs-utils", "bindfs", "fuse3", "psmisc", "procps", "kmod", "coreutils", "dash", "bash",
    "findutils", "grep", "sed", "base-passwd", "base-files", "libc-bin",
)  # fmt: skip
# The free space that the cases have on the guest's root disk, for their
# packages, images and the small file systems that they make.
ROOT_DISK_MIB = 4096


def log(message):
    print(message, flush=True)


def check(command, **options):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False, **options)
    if result.returncode != 0:
        raise RuntimeError("%s failed (status %d):\n%s" % (" ".join(command), result.returncode,
                                                          result.stdout.decode(errors="replace")))
    return result


class Locked:
    """Holds a lock file for as long as the block runs: two builds that share
    the cache make each entry once."""

    def __init__(self, path):
        self.path = path

    def __enter__(self):
        self.file = open(self.path, "w")
        fcntl.flock(self.file, fcntl.LOCK_EX)

    def __exit__(self, *_):
        self.file.close()


def unpacked(cache, suite, arch, packages):
    """The folder into which `packages` of Debian `suite` for `arch` and what
    they depend on are unpacked, made on the first call. Its name holds what
    it was made from, so that a changed list makes a new one."""
    key = hashlib.sha256(" ".join([suite, arch] + sorted(packages)).encode()).hexdigest()[:12]
    folder = os.path.join(cache, "%s-%s-%s" % (suite, arch, key))
    os.makedirs(cache, exist_ok=True)
    with Locked(folder + ".lock"):
        if not os.path.exists(os.path.join(folder, "ready")):
            shutil.rmtree(folder, ignore_errors=True)
            log("Unpacking Debian %s for %s: %s" % (suite, arch, ", ".join(packages)))
            partial = tempfile.mkdtemp(prefix=os.path.basename(folder) + ".", dir=cache)
            tree = os.path.join(partial, "tree")
            check(["mmdebstrap", "--quiet", "--variant=extract", "--arch=" + arch,
                   "--include=" + ",".join(packages), suite, tree])  # fmt: skip
            os.rename(partial, folder)
            open(os.path.join(folder, "ready"), "w").close()
    return os.path.join(folder, "tree")


class Kernel:
    """Debian's kernel package unpacked, with its modules' index made."""

    def __init__(self, tree):
        self.tree = tree
        (config,) = glob.glob(os.path.join(tree, "boot", "config-*"))
        self.version = os.path.basename(config)[len("config-") :]
        self.image = os.path.join(tree, "boot", "vmlinuz-" + self.version)
        self.modules = os.path.join(tree, "lib", "modules", self.version)

    def device_tree(self, name):
        """A device tree that the package ships, by its file name."""
        (path,) = glob.glob(os.path.join(self.tree, "usr", "lib", "linux-image-" + self.version, "**", name),
                            recursive=True)
        return path

    def module_files(self, names):
        """The files of the modules named and of those they need, in the
        order they load, each once; a module built in needs none."""
        order = []
        for name in names:
            result = check(["modprobe", "-d", self.tree, "-S", self.version, "--show-depends", name])
            for line in result.stdout.decode().splitlines():
                words = line.split()
                if words[:1] == ["insmod"] and words[1] not in order:
                    order.append(words[1])
        return order


def kernel(cache, suite, arch, package):
    """The kernel `package` of `suite`, with busybox beside it for the
    initramfs that mounts the guest's disks."""
    tree = unpacked(cache, suite, arch, [package, "busybox-static"])
    result = Kernel(tree)
    with Locked(tree + ".depmod.lock"):
        if not os.path.exists(os.path.join(result.modules, "modules.dep.bin")):
            check(["depmod", "-b", tree, result.version])
    return result


def root_disk(cache, suite, arch, kernel_modules):
    """An ext4 image of a tree of `suite` for `arch` with SUITE_PROGRAMS and
    the kernel's modules, which the guest boots with qemu's snapshot, so
    that the image itself is never written; made on the first call."""
    tree = unpacked(cache, suite, arch, list(SUITE_PROGRAMS))
    version = os.path.basename(kernel_modules)
    disk = "%s-%s.ext4" % (tree, version)
    with Locked(disk + ".lock"):
        if not os.path.exists(disk):
            log("Making the root disk of %s with Linux %s" % (os.path.dirname(tree), version))
            make_configured(tree)
            modules = os.path.join(tree, "lib", "modules", version)
            shutil.rmtree(modules, ignore_errors=True)
            shutil.copytree(kernel_modules, modules, symlinks=True)
            partial = disk + ".partial"
            check(["mkfs.ext4", "-q", "-F", "-L", "guest-root", "-d", tree, partial, "%dM" % ROOT_DISK_MIB])
            os.rename(partial, disk)
    return disk


def make_configured(tree):
    """What the packages' own scripts would have made: the users and groups,
    the mount table's name, and the folders that the guest mounts on."""
    for name in ("passwd", "group"):
        shutil.copyfile(os.path.join(tree, "usr", "share", "base-passwd", name + ".master"),
                        os.path.join(tree, "etc", name))
    mtab = os.path.join(tree, "etc", "mtab")
    if not os.path.lexists(mtab):
        os.symlink("../proc/self/mounts", mtab)
    for folder in ("proc", "sys", "dev", "run", "tmp", "root", "suite"):
        os.makedirs(os.path.join(tree, folder), exist_ok=True)
