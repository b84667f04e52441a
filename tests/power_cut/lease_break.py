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

The exit status is 0 when every run held, 1 otherwise.
"""

import argparse
import collections
import concurrent.futures
import os
import random
import sys

from guest import KERNELS, Guest, fetch_kernel, make_initramfs
from host import locked, log
from power_cut import package_and_images
from verdict import Content
from writers import WRITERS

# 45 s is the kernel's default; at 0 a writer waits until the lease is let
# go; at 1 it is let in after a second; 2147483647 overflows, and lets it in
# at once.
SETTINGS = (45, 0, 1, 2147483647)
RUNS = 3
# The guest boots once per kernel and makes every run in that boot.
BOOT_TIMEOUT = 900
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
)


def judged(line, versions):
    """The column a guest's @@lease line counts in, and whether it held."""
    _, setting, asked, opened, status, image = line.split()
    refused = status == "1" and image == "none"
    if asked == "missed":
        return "missed", True
    if opened == "early":
        return ("let in early: refused", True) if refused else ("let in early: not refused", False)
    if opened == "after-close" and status == "0" and image in versions:
        return "waited: one version", True
    if opened == "after-close" and refused:
        return "waited: refused", int(setting) not in TRUSTED
    return "waited: wrong", False


def run_kernel(kernel, cache, initramfs, settings, runs, accel):
    """(the kernel's version, its guest's @@lease and @@tool lines): one
    boot, which makes every run."""
    kernel_image, _, version = fetch_kernel(cache, kernel)
    guest = Guest(kernel, kernel_image, initramfs, accel)
    arguments = ["powercut.lease=" + ",".join(str(s) for s in settings), "powercut.runs=%d" % runs]
    console = guest.run_to_end([], arguments, BOOT_TIMEOUT).decode(errors="replace")
    return version, [line.strip() for line in console.splitlines() if line.startswith("@@")]


def judge_boot(kernel, version, lines, settings, versions):
    """(table rows, failures) for one kernel's runs."""
    counts = {setting: collections.Counter() for setting in settings}
    failures = []
    tool_said = []
    for line in lines:
        if line.startswith("@@tool "):
            tool_said.append(line[len("@@tool ") :])
            continue
        if not line.startswith("@@lease "):
            continue
        setting = int(line.split()[1])
        column, held = judged(line, versions)
        counts[setting]["runs"] += 1
        counts[setting][column] += 1
        if not held:
            failures.append("Linux %s, lease-break time %d: %s (%s)" % (version, setting, column, line))
            failures += ["  the tool: " + said for said in tool_said]
        tool_said = []
    rows = []
    for setting in settings:
        row = counts[setting]
        if row["runs"] == row["missed"]:
            failures.append("Linux %s, lease-break time %d: the writer asked during no read" % (version, setting))
        rows.append("| %s | %d | " % (kernel, setting) + " | ".join(str(row[c]) for c in COLUMNS) + " |")
    return rows, failures


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True, help="the static brindlecast to run in the guest")
    parser.add_argument("--work", required=True, help="folder for the initramfs")
    parser.add_argument("--kernel-cache", help="folder for the kernels fetched (default: in --work)")
    parser.add_argument("--kernels", default=",".join(KERNELS), help="comma-separated, of %s" % ", ".join(KERNELS))
    parser.add_argument("--settings", default=",".join(map(str, SETTINGS)), help="lease-break times, in seconds")
    parser.add_argument("--runs", type=int, default=RUNS, help="runs per setting and kernel")
    parser.add_argument("--accel", choices=("tcg", "kvm"), default="tcg")
    return parser.parse_args()


def main():
    options = parse_options()
    kernels = options.kernels.split(",")
    settings = [int(s) for s in options.settings.split(",")]
    work = os.path.abspath(options.work)
    os.makedirs(work, exist_ok=True)
    package, image, _ = package_and_images()
    other_image = random.Random(OTHER_SEED).randbytes(len(image))
    versions = {Content.of(image).digest, Content.of(other_image).digest}
    files = {"lease/original.fd": package, "lease/other.fd": package.replace(image, other_image)}

    with locked(os.path.join(work, ".run-lock")):
        initramfs = os.path.join(work, "initramfs-lease.cpio")
        make_initramfs(initramfs, options.tool, {}, WRITERS, files)
        cache = options.kernel_cache or work
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(kernels)) as pool:
            boots = list(pool.map(lambda k: run_kernel(k, cache, initramfs, settings, options.runs, options.accel), kernels))

    rows = ["| kernel | setting | " + " | ".join(COLUMNS) + " |", "| --- |" + " ---: |" * (len(COLUMNS) + 1)]
    failures = []
    for kernel, (version, lines) in zip(kernels, boots):
        more_rows, more_failures = judge_boot(kernel, version, lines, settings, versions)
        rows += more_rows
        failures += more_failures
    log("A writer asking for the package during the read, by lease-break time:\n\n" + "\n".join(rows))
    if failures:
        log("\nFAILED:")
        for line in failures:
            log("  " + line)
        return 1
    log("\nEvery run held.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
