"""The initramfs that an Arm guest boots with: busybox, the modules that
reach its disks, and a shell script as its first process."""

import os
import stat

FOLDER = stat.S_IFDIR | 0o755


def cpio_entry(number, name, mode, data=b"", device=(0, 0)):
    """One file of an archive in the kernel's "newc" cpio format."""
    encoded = name.encode() + b"\0"
    fields = (number, mode, 0, 0, 1, 0, len(data), 0, 0, device[0], device[1], len(encoded), 0)
    header = b"070701" + b"".join(b"%08X" % field for field in fields) + encoded
    header += b"\0" * (-len(header) % 4)
    return header + data + b"\0" * (-len(data) % 4)


class Initramfs:
    """Files added by their path in the initramfs; its folders are made as
    the files need them."""

    def __init__(self):
        self.entries = [("dev", FOLDER, b""), ("dev/console", stat.S_IFCHR | 0o600, b"")]
        self.folders = {"dev"}

    def add_folder(self, name):
        parent = os.path.dirname(name)
        if parent and parent not in self.folders:
            self.add_folder(parent)
        if name not in self.folders:
            self.folders.add(name)
            self.entries.append((name, FOLDER, b""))

    def add(self, name, data, mode=0o755):
        parent = os.path.dirname(name)
        if parent:
            self.add_folder(parent)
        self.entries.append((name, stat.S_IFREG | mode, data))

    def add_copy(self, name, path, mode=0o755):
        with open(path, "rb") as file:
            self.add(name, file.read(), mode)

    def write(self, path):
        with open(path, "wb") as out:
            for number, (name, mode, data) in enumerate(self.entries, start=1):
                device = (5, 1) if name == "dev/console" else (0, 0)
                out.write(cpio_entry(number, name, mode, data, device))
            out.write(cpio_entry(len(self.entries) + 1, "TRAILER!!!", 0))


def boot_initramfs(path, kernel, modules, init, more=None):
    """Writes an initramfs with the kernel's busybox, `modules` and what
    they need (listed in /modules/order, in the order they load), `init`
    (a script's path) as /init, and `more`: host paths by their path there."""
    archive = Initramfs()
    for folder in ("proc", "sys", "tmp", "root"):
        archive.add_folder(folder)
    archive.add_copy("bin/busybox", os.path.join(kernel.tree, "bin", "busybox"))
    archive.add_copy("init", init)
    files = kernel.module_files(modules)
    for file in files:
        archive.add_copy("modules/" + os.path.basename(file), file, mode=0o644)
    archive.add("modules/order", "".join(os.path.basename(file) + "\n" for file in files).encode(), mode=0o644)
    for name, host_path in (more or {}).items():
        archive.add_copy(name, host_path)
    archive.write(path)
