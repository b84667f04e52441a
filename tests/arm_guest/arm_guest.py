#!/usr/bin/env python3
"""The Linux end-to-end suite in a qemu-system guest on an Arm core, on
Debian's own kernel, the tool run natively there: the cases that qemu-user
cannot run (the commit window, the leases, the FUSE places, the rewriters)
meet the kernel that a Raspberry Pi runs.

    arm_guest.py --guest arm64|armv7 --tool TOOL --without-statx PROGRAM
                 --version VERSION --cache FOLDER --work FOLDER

The Debian tree and the kernel come from the cache, made there on the first
run (debian_trees.py). The verdict is the suite's own result line on the
guest's console; a guest that hangs or panics fails, with its console's
last lines.
"""

import argparse
import json
import os
import re
import shutil
import sys

from console import boot
from debian_trees import check, kernel, log, root_disk
from initramfs import boot_initramfs

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_TREE = os.path.dirname(os.path.dirname(HERE))
# The files of the source tree that the cases read, at their place in it.
SUITE_FILES = ("tests/e2e", "source/host_files.h")


class Guest:
    def __init__(self, tree, kernel_package, qemu, memory_mib, address_bits):
        self.tree = tree  # (suite, architecture)
        self.kernel_package = kernel_package  # (suite, architecture, package)
        self.qemu = qemu
        self.memory_mib = memory_mib
        self.address_bits = address_bits


# Debian 12's 32-bit Python keeps 32-bit timestamps and cannot date a file in
# 2040, as the cases do: the 32-bit guest runs Debian 13's tree, on Debian
# 12's kernel for the Raspberry Pi 2 and later. A 32-bit virt guest sees its
# PCI disks only below 4 GiB: highmem=off. It has 3 GiB, the most that fits
# there, as a 32-bit build's case reads a package of 1.5 GiB whole.
GUESTS = {
    "arm64": Guest(("bookworm", "arm64"), ("bookworm", "arm64", "linux-image-arm64"),
                   ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a72"], 1024, 64),
    "armv7": Guest(("trixie", "armhf"), ("bookworm", "armhf", "linux-image-armmp"),
                   ["qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15"], 3072, 32),
}  # fmt: skip
CORES = 2
DISK_MODULES = ("virtio_pci", "virtio_blk", "ext4")
SUITE_DISK_MIB = 64
# The scripts of the Linux suite, by the name after test_, and those that
# signal a run in the middle of its write, which run alone, as under CTest.
SCRIPTS = ("extraction", "permissions", "new_file", "commit_window", "input_snapshot", "package_places",
           "injected_faults", "interrupts")  # fmt: skip
ALONE = ("interrupts", "new_file")
AT_A_TIME = 4
SKIPPED = re.compile(r"^\s*\S+ \((\S+)\)(.*) \.\.\. skipped ['\"](.*)['\"]$")
# Skip reasons that only an emulator or a foreign kernel gives: none of them
# may show in a guest, where the tool runs natively.
EMULATOR_REASONS = ("needs a Linux build run natively",)


def suite_disk(work, options, guest):
    """An ext4 image of the tool, the end-to-end scripts, the statx refuser
    and the scripts that run them."""
    folder = os.path.join(work, "suite")
    shutil.rmtree(folder, ignore_errors=True)
    for name in SUITE_FILES:
        source, destination = os.path.join(SOURCE_TREE, name), os.path.join(folder, name)
        if os.path.isdir(source):
            shutil.copytree(source, destination, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            os.makedirs(os.path.dirname(destination), exist_ok=True)
            shutil.copy(source, destination)
    shutil.copy(options.tool, os.path.join(folder, "brindlecast"))
    shutil.copy(options.without_statx, os.path.join(folder, "without_statx"))
    shutil.copy(os.path.join(HERE, "guest_run.sh"), os.path.join(folder, "run.sh"))
    shutil.copy(os.path.join(HERE, "guest_suite.py"), os.path.join(folder, "guest_suite.py"))
    settings = {
        "scripts": [name for name in SCRIPTS if options.scripts is None or name in options.scripts],
        "alone": [name for name in ALONE if options.scripts is None or name in options.scripts],
        "at_a_time": AT_A_TIME,
        "environment": {
            "BRINDLECAST_VERSION": options.version,
            "BRINDLECAST_ADDRESS_BITS": str(guest.address_bits),
            "BRINDLECAST_WITHOUT_STATX": "/suite/without_statx",
            "TMPDIR": "/tmp/brindlecast-tests",
        },
    }
    with open(os.path.join(folder, "suite.json"), "w") as file:
        json.dump(settings, file, indent=1)
    disk = os.path.join(work, "suite.ext4")
    check(["mkfs.ext4", "-q", "-F", "-L", "guest-suite", "-d", folder, disk, "%dM" % SUITE_DISK_MIB])
    return disk


def qemu_command(guest, guest_kernel, initramfs, root, suite):
    drives = []
    for number, (disk, snapshot) in enumerate(((root, "on"), (suite, "off"))):
        drives += ["-drive", "file=%s,format=raw,if=none,id=disk%d,snapshot=%s" % (disk.replace(",", ",,"), number, snapshot),
                   "-device", "virtio-blk-pci,drive=disk%d" % number]  # fmt: skip
    return guest.qemu + [
        "-smp", str(CORES), "-m", str(guest.memory_mib), "-nographic", "-no-reboot", "-nic", "none",
        "-kernel", guest_kernel.image, "-initrd", initramfs,
        "-append", "console=ttyAMA0 panic=-1 loglevel=4",
    ] + drives  # fmt: skip


def verdict(console, ended):
    """The failures that the console shows; none means the suite passed."""
    if not ended:
        return ["the guest ended without its result line; its console's last lines:\n" + console.last_lines()]
    failures = ["guest: " + line for line in console.tagged("guest-error")]
    (result,) = console.tagged("result")
    passed, failed, _ = (int(n) for n in re.findall(r"\d+", result))
    if failed:
        failures.append("%d failed in the guest: %s" % (failed, result))
    if not passed:
        failures.append("no case passed in the guest")
    for line in console.lines:
        match = SKIPPED.match(line)
        if match and match.group(3) in EMULATOR_REASONS:
            failures.append("skipped in a guest as under an emulator: %s%s" % (match.group(1), match.group(2)))
    return failures


def skipped_cases(console):
    """unittest's line for each case skipped in the guest, once: CI lists
    them from the test's log as it lists the skipped cases of the others."""
    return sorted({line.strip() for line in console.lines if SKIPPED.match(line)})


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--guest", choices=sorted(GUESTS), required=True)
    parser.add_argument("--tool", required=True, help="the static build for the guest")
    parser.add_argument("--without-statx", required=True, help="the statx refuser, built for the guest")
    parser.add_argument("--version", required=True, help="the release the tool's banner names")
    parser.add_argument("--cache", required=True, help="folder for Debian's trees and kernels, kept between runs")
    parser.add_argument("--work", required=True)
    parser.add_argument("--timeout", type=int, default=3000, help="seconds the guest may take in all")
    parser.add_argument("--scripts", type=lambda text: text.split(","), help="only these scripts (test_NAME.py)")
    parser.add_argument("--echo", action="store_true", help="print the console as it comes")
    options = parser.parse_args()
    guest = GUESTS[options.guest]
    os.makedirs(options.work, exist_ok=True)

    guest_kernel = kernel(options.cache, *guest.kernel_package)
    root = root_disk(options.cache, *guest.tree, guest_kernel.modules)
    initramfs = os.path.join(options.work, "initramfs.cpio")
    boot_initramfs(initramfs, guest_kernel, DISK_MODULES, os.path.join(HERE, "guest_init.sh"))
    suite = suite_disk(options.work, options, guest)
    log("Booting the %s guest, Linux %s" % (options.guest, guest_kernel.version))
    console, ended = boot(qemu_command(guest, guest_kernel, initramfs, root, suite), options.timeout, "result",
                          options.echo)
    with open(os.path.join(options.work, "console.log"), "w") as file:
        file.write("\n".join(console.lines) + "\n")
    for line in console.tagged("script"):
        log(line)
    skipped = skipped_cases(console)
    if skipped:
        log("Skipped in the guest:\n" + "".join("  %s\n" % case for case in skipped))
    failures = verdict(console, ended)
    if failures:
        log("The console is in %s" % os.path.join(options.work, "console.log"))
        log("FAILED:\n" + "\n".join("  " + failure for failure in failures))
        return 1
    (result,) = console.tagged("result")
    log("%s guest on Linux %s: %s" % (options.guest, guest_kernel.version, result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
