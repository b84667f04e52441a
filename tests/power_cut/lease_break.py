#!/usr/bin/env python3
"""The lease-break time, tried in the guest.

While the tool reads the package it holds a read lease on it; a writer's
open waits for the lease holder up to /proc/sys/fs/lease-break-time seconds,
and then the kernel takes the lease back. The kernel counts that time in
jiffies in an int, so a setting past about 8.5 million seconds (HZ=250)
overflows and the lease breaks at once; at 0 it never takes the lease back.
For each setting given, the guest
(guest_lease.sh) runs the tool while a writer asks for the package during
the read. What must hold in every run:

- where the writer was let in while the tool still had the package open,
  the run is refused: status 1 and no BIOSRom.bin;
- where the writer waited until the tool had closed it, BIOSRom.bin is
  exactly the image of one version, with status 0; or the run is refused,
  but only at a setting the tool does not take on trust. At 0 the kernel
  never takes the lease back, so the writer waits, yet the tool cannot tell
  that from a lease taken back at once.

A run in which the writer did not get to ask during the read is counted
apart, and a setting with no run in which it did fails.

Then, in the same boot, the package sits on a disk of each file system of
LEASE_DISKS that the kernel has, which the tool takes for one that only
this kernel writes. There hold_read holds the tool's first read of the
package, so that the writer asks during the read in every run; at the
kernel's default lease-break time each run must give one version with
status 0, and the tool must not sleep, as it would to let the package's
stamp settle where it trusted the lease less. Where the kernel grants no
lease on the file system (NO_LEASE), the writer is let in during the read
and writes only once the tool has ended: the run must give the one version
or be refused; the tool may sleep there. A file system whose module the kernel
lacks is named as not shown there; one shown on no kernel fails.

The exit status is 0 when every run held, 1 otherwise.
"""

import os
import random
import sys

from guest import DISK_MODULES, Guest, fetch_kernel, make_initramfs, module_order
from hfsplus import make_hfsplus
from host import MIB, check, exit_status, held_work, log
from power_cut import package_and_images
from runs import BOOT_TIMEOUT, guest_lines, guest_test_options, judge_runs, on_each_kernel, table_head, table_row
from verdict import Content
from writers import WRITERS

# 45 s is the kernel's default; at 0 a writer waits until the lease is let
# go; at 1 it is let in after a second; 2147483647 overflows, and lets it in
# at once.
DEFAULT_SETTING = 45
SETTINGS = (DEFAULT_SETTING, 0, 1, 2147483647)
RUNS = 3


def formatter(*command):
    """make(path) for a formatting command that takes the disk's path last."""
    return lambda path: check([*command, path])


# The disks' file systems, by mount type: how the host formats one, and the
# modules the guest loads for it.
LEASE_DISKS = {
    "udf": (formatter("mkudffs", "--media-type=hd"), ("udf",)),
    "nilfs2": (formatter("mkfs.nilfs2", "-q", "-f"), ("nilfs2",)),
    "jfs": (formatter("mkfs.jfs", "-q"), ("jfs",)),
    "hfsplus": (make_hfsplus, ("hfsplus", "nls_utf8")),
    # 7.2's read-write driver; Debian 12's kernels have no module of the name.
    "ntfs": (formatter("mkntfs", "-q", "-F", "-Q"), ("ntfs",)),
}
# The file systems of LEASE_DISKS on which a kernel answers a read lease
# with EINVAL, by the kernel's name, as the guest shows it: 7.2 has dropped
# leases on hfsplus (and on ramfs and minix), while every other file system
# the tool takes for local still grants them there, and 6.1 and 6.12 grant
# them on each of these disks. Nothing keeps the writer out there: the run
# may give the one version the package held, or refuse, and may sleep.
NO_LEASE = {"7.2": ("hfsplus",)}
# nilfs2 frees no space without its cleaner daemon, and each run writes the
# package's 24 MiB three times over.
DISK_SIZE = 512 * MIB
DISK_RUNS = 2
INITRAMFS = "initramfs"
# The other version's image: of the same size, its own pseudo-random bytes.
OTHER_SEED = 1206
# The settings the tool takes on trust, in seconds: a lease a writer asked
# for counts for the setting less a second, so not at all at 1; at the
# others (0, or above a day), only a lease that no writer asked for counts.
TRUSTED = range(2, 86400 + 1)
COLUMNS = (
    "runs",
    "let in early: refused",
    "let in early: not refused",
    "waited: one version",
    "waited: refused",
    "waited: wrong",
    "missed",
    "slept",
)


def judged(line, versions, no_lease=False):
    """The column a guest's @@lease line counts in, and whether it held.
    With no_lease, the kernel grants no lease there: the writer, let in
    during the read, writes only once the tool has ended, so the package
    held one version all through the read, which the run may give."""
    _, _, setting, asked, opened, status, image, _ = line.split()
    refused = status == "1" and image == "none"
    if asked == "missed":
        return "missed", True
    if opened == "early" and no_lease and status == "0" and image in versions:
        return "let in early: one version", True
    if opened == "early":
        return ("let in early: refused", True) if refused else ("let in early: not refused", False)
    if opened == "after-close" and status == "0" and image in versions:
        return "waited: one version", True
    if opened == "after-close" and refused:
        return "waited: refused", int(setting) not in TRUSTED
    return "waited: wrong", False


def make_disk(path, mount_type):
    """A fresh, empty disk of the file system."""
    with open(path, "wb") as disk:
        disk.truncate(DISK_SIZE)
    make, _ = LEASE_DISKS[mount_type]
    make(path)


def run_kernel(kernel, cache, work, files, options):
    """(the kernel's version, the disks' types it lacks the modules of, its
    guest's lines): one boot, which makes every run, and for it an
    initramfs with the modules of the disks' file systems."""
    kernel_image, root, version = fetch_kernel(cache, kernel)
    module_sets = {}
    for mount_type in options.disks:
        order = module_order(root, version, DISK_MODULES + LEASE_DISKS[mount_type][1])
        if order is not None:
            module_sets[mount_type] = order
    initramfs = os.path.join(work, "initramfs-lease-%s.cpio" % kernel)
    make_initramfs(initramfs, options.tool, module_sets, WRITERS, files, {"hold_read": options.hold_read})
    disks = []
    for mount_type in module_sets:
        disks.append(os.path.join(work, "lease-%s-%s.img" % (kernel, mount_type)))
        make_disk(disks[-1], mount_type)
    # The disks take virtio's names in the order they are given.
    devices = ["%s:vd%s" % (t, chr(ord("a") + n)) for n, t in enumerate(module_sets)]
    arguments = [
        "powercut.lease=" + ",".join(str(s) for s in options.settings), "powercut.runs=%d" % options.runs,
        "powercut.lease-disks=" + ",".join(devices), "powercut.disk-runs=%d" % options.disk_runs,
    ]  # fmt: skip
    guest = Guest(kernel, kernel_image, initramfs, options.accel)
    console = guest.run_to_end(disks, arguments, BOOT_TIMEOUT).decode(errors="replace")
    for disk in disks:
        os.remove(disk)
    lacking = [t for t in options.disks if t not in module_sets]
    return version, lacking, guest_lines(console)


def judge_mount(line):
    """A failure for the guest's @@mounted or @@unmounted line, or None."""
    words = line.split(None, 2)
    if words[0] == "@@unmounted":
        return "%s did not mount: %s" % (words[1], words[2] if len(words) > 2 else "")
    options = words[2].split(",")
    return "%s mounted read-only" % words[1] if "ro" in options else None


def judge_boot(kernel, version, lines, places, versions):
    """(table rows, failures) for one kernel's runs; places: the (place,
    setting) pairs that it must show."""

    def judge_run(line):
        words = line.split()
        place = (words[1], int(words[2]))
        column, held = judged(line, versions, place[0] in NO_LEASE.get(kernel, ()))
        slept = words[-1] != "0"
        failure = None
        if not held:
            failure = column
        elif slept and place[0] not in (INITRAMFS,) + NO_LEASE.get(kernel, ()):
            # The initramfs's rootfs is no file system the tool knows: it
            # lets the stamp settle there, as it does where it has no lease.
            failure = "the tool slept, as it does only where it trusts the lease less"
        if failure:
            failure = "%s, lease-break time %d: %s" % (*place, failure)
        return place, [column] + ["slept"] * slept, failure

    def judge_other(line):
        return judge_mount(line) if line.startswith(("@@mounted ", "@@unmounted ")) else None

    counts, failures = judge_runs(version, lines, "@@lease ", judge_run, judge_other)
    failures = [text for _, text in failures]
    rows = []
    for place in places:
        row = counts[place]
        if row["runs"] == row["missed"]:
            failures.append("Linux %s, %s, lease-break time %d: the writer asked during no read" % (version, *place))
        rows.append(table_row((kernel, *map(str, place)), row, COLUMNS))
    return rows, failures


def parse_options():
    parser = guest_test_options(__doc__.split("\n\n")[0], "the initramfs and the disks")
    parser.add_argument("--hold-read", required=True, help="the static hold_read, which holds the tool's read on a disk")
    parser.add_argument("--settings", default=",".join(map(str, SETTINGS)), help="lease-break times, in seconds")
    parser.add_argument("--runs", type=int, default=RUNS, help="runs per setting and kernel")
    parser.add_argument(
        "--disks", default=",".join(LEASE_DISKS), help="comma-separated file systems, of %s" % ", ".join(LEASE_DISKS)
    )
    parser.add_argument("--disk-runs", type=int, default=DISK_RUNS, help="runs per disk and kernel")
    options = parser.parse_args()
    options.kernels = options.kernels.split(",")
    options.settings = [int(s) for s in options.settings.split(",")]
    options.disks = [d for d in options.disks.split(",") if d]
    return options


def main():
    options = parse_options()
    package, image, _ = package_and_images()
    other_image = random.Random(OTHER_SEED).randbytes(len(image))
    versions = {Content.of(image).digest, Content.of(other_image).digest}
    files = {"lease/original.fd": package, "lease/other.fd": package.replace(image, other_image)}

    with held_work(options) as (work, cache):
        boots = on_each_kernel(options.kernels, lambda kernel: run_kernel(kernel, cache, work, files, options))

    rows = table_head(["kernel", "place", "setting"], COLUMNS)
    failures = []
    shown = set()
    for kernel, (version, lacking, lines) in zip(options.kernels, boots):
        disks = [d for d in options.disks if d not in lacking]
        places = [(INITRAMFS, s) for s in options.settings] + [(d, DEFAULT_SETTING) for d in disks]
        more_rows, more_failures = judge_boot(kernel, version, lines, places, versions)
        rows += more_rows
        failures += more_failures
        shown.update(disks)
        for mount_type in lacking:
            log("Linux %s has no %s module: %s is not shown there." % (version, mount_type, mount_type))
    failures += ["%s is shown on no kernel" % d for d in options.disks if d not in shown]
    log("A writer asking for the package during the read, by place and lease-break time:\n\n" + "\n".join(rows))
    return exit_status(failures, "Every run held.")


if __name__ == "__main__":
    sys.exit(main())
