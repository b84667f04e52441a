#!/usr/bin/env python3
"""The Pi Zero's smoke test: qemu's raspi0, the Pi Zero's own ARM1176 core
and BCM2835 SoC, on Debian's kernel for it, runs the armv6 build on an ext4
and a vfat disk, and on ext4 with a writer that asks for the package while
the tool holds its read lease (guest_pi_zero.sh).

    pi_zero.py --tool TOOL --hold-read PROGRAM --cache FOLDER --work FOLDER

Each run must succeed with the package's image; the writer's open must wait
until the tool has closed the package.
"""

import argparse
import hashlib
import os
import random
import sys

from console import boot
from debian_trees import check, kernel, log
from initramfs import boot_initramfs

HERE = os.path.dirname(os.path.abspath(__file__))
START_TAG = b"$_IFLASH_BIOSIMG"
END_TAG = b"$_IFLASH_INI_IMG"
IMAGE_BYTES = 4 << 20
DISK_MIB = 32
MODULES = ("loop", "ext4", "vfat", "nls_cp437", "nls_ascii")
# qemu 7.2's raspi0 has no ASB block behind the power controller, whose
# driver the kernel then fails at boot: the controller's node keeps its own
# registers alone.
POWER_NODE = "/soc/watchdog@7e100000"
POWER_REGISTERS = ("7e100000", "114")


def package(seed):
    """A package and its image: random bytes with no "$" between the tags."""
    image = random.Random(seed).randbytes(IMAGE_BYTES).replace(b"$", b"#")
    return b"lead-in" + START_TAG + b"head...." + image + b"tail...." + END_TAG + b"rest", image


def patched_device_tree(guest_kernel, work):
    path = os.path.join(work, "bcm2835-rpi-zero.dtb")
    with open(guest_kernel.device_tree("bcm2835-rpi-zero.dtb"), "rb") as source, open(path, "wb") as copy:
        copy.write(source.read())
    check(["fdtput", "-t", "x", path, POWER_NODE, "reg"] + list(POWER_REGISTERS))
    check(["fdtput", "-t", "s", path, POWER_NODE, "reg-names", "pm"])
    return path


def disk_images(work):
    """Empty ext4 and vfat images, by their type."""
    images = {}
    for kind, command in (("ext4", ["mkfs.ext4", "-q", "-F"]), ("vfat", ["mkfs.vfat"])):
        path = os.path.join(work, kind + ".img")
        with open(path, "wb") as file:
            file.truncate(DISK_MIB << 20)
        check(command + [path])
        images["smoke/%s.img" % kind] = path
    return images


def verdict(console, ended, first_image):
    if not ended:
        return ["the guest ended without its last line; its console's last lines:\n" + console.last_lines()]
    failures = ["guest: " + line for line in console.tagged("guest-error")]
    expected = hashlib.md5(first_image).hexdigest()
    runs = {line.split()[0]: line.split()[1:] for line in console.tagged("run ")}
    for kind in ("ext4", "vfat"):
        if runs.get(kind) != ["0", expected]:
            failures.append("the run on %s gave %s, not status 0 with the image" % (kind, runs.get(kind)))
    (lease,) = console.tagged("lease") or [None]
    if lease != "after-close 0 %s yes" % expected:
        failures.append("the writer against the lease: %s, not after-close 0 %s yes" % (lease, expected))
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", required=True, help="the static armv6 build")
    parser.add_argument("--hold-read", required=True, help="hold_read, built static for armv6")
    parser.add_argument("--cache", required=True, help="folder for Debian's kernel, kept between runs")
    parser.add_argument("--work", required=True)
    parser.add_argument("--timeout", type=int, default=1200, help="seconds the guest may take in all")
    options = parser.parse_args()
    os.makedirs(options.work, exist_ok=True)

    guest_kernel = kernel(options.cache, "bookworm", "armel", "linux-image-rpi")
    device_tree = patched_device_tree(guest_kernel, options.work)
    files = {"smoke/brindlecast": options.tool, "smoke/hold_read": options.hold_read}
    first, first_image = package(1)
    for name, content in (("first.fd", first), ("second.fd", package(2)[0])):
        path = os.path.join(options.work, name)
        with open(path, "wb") as file:
            file.write(content)
        files["smoke/" + name] = path
    files.update(disk_images(options.work))
    initramfs = os.path.join(options.work, "initramfs.cpio")
    boot_initramfs(initramfs, guest_kernel, MODULES, os.path.join(HERE, "guest_pi_zero.sh"), files)

    command = ["qemu-system-arm", "-M", "raspi0", "-nographic", "-no-reboot",
               "-kernel", guest_kernel.image, "-dtb", device_tree, "-initrd", initramfs,
               "-append", "console=ttyAMA0 panic=-1 loglevel=4"]  # fmt: skip
    log("Booting the Pi Zero, Linux %s" % guest_kernel.version)
    console, ended = boot(command, options.timeout, "done")
    with open(os.path.join(options.work, "console.log"), "w") as file:
        file.write("\n".join(console.lines) + "\n")
    for line in console.lines:
        if line.startswith("@@"):
            log(line)
    failures = verdict(console, ended, first_image)
    if failures:
        log("FAILED:\n" + "\n".join("  " + failure for failure in failures))
        return 1
    log("Pi Zero on Linux %s: the tool on ext4 and vfat, and its lease against a writer, held" % guest_kernel.version)
    return 0


if __name__ == "__main__":
    sys.exit(main())
