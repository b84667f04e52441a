#!/usr/bin/env python3
"""A package in a folder that the host shares with the guest over 9p, as
qemu's shared folders and WSL's /mnt/c share another system's files.

The tool runs in the guest, in the shared folder, while the host, the other
side of the share, does one of two things in turn (guest_share.sh):

- a quiet run: the host puts one version in place, whole, before the run,
  and leaves it alone until the run has ended; the versions alternate, so
  that a run given the one before is seen;
- a rewritten run: the host rewrites the package's image with one version
  and then the other, in pieces, from before the run starts until it ends.

What each run gave:

- "right": a quiet run's status 0 with the version the package held;
- "stale": a quiet run's status 0 with the other version;
- "refused": status 1 with the folder as it was;
- "one version": a rewritten run's status 0 with either version whole;
- "torn": status 0 with an image of neither version;
- "left behind": a run that left its folder other than as it was (a file
  more, or an image on a failure).

Every mount in JUDGED must give only right quiet runs, and rewritten runs
that gave one version or were refused: the guest asks the host for every
stamp and every read there. The other mounts are shown: their figures are
printed, not judged, as the guest's cache may keep pages and times that
the host has changed, which the tool cannot see.

The exit status is 0 when every judged run held, 1 otherwise. With
--self-test, each of SHARE_WRONG_WRITERS runs in the tool's place on a
judged mount, and the exit status is 0 when each was flagged for the fault
it has, and for nothing else.
"""

import argparse
import collections
import concurrent.futures
import hashlib
import os
import random
import shutil
import sys
import threading
import time

from guest import DISK_MODULES, KERNELS, Guest, fetch_kernel, make_initramfs, module_order
from host import MIB, locked, log
from power_cut import END_TAG, PACKAGE_HEAD, START_TAG
from writers import BLOCK, WRITERS, shell_writer

# The guest's mounts of the share: a 9p cache mode, or a mode and
# "-dropped" for the guest's page cache dropped before each run.
MOUNTS = ("none", "loose")
JUDGED = ("none", "mmap")
RUNS = 4
IMAGE_BYTES = 8 * MIB
SEEDS = (1207, 1208)
# The host rewrites the image in pieces, with a pause between two.
PIECE = MIB
PIECE_PAUSE_SECONDS = 0.001
# A run under TCG takes a few seconds; a guest that says nothing for this
# long is taken to have stopped.
RUN_TIMEOUT = 300
BOOT_TIMEOUT = 900
MODULES = ("9p", "9pnet_virtio")
COLUMNS = ("runs", "right", "stale", "refused", "one version", "torn", "left behind")

# The harness must flag each wrong writer, which runs in the tool's place,
# for the column it gives. One keeps the image it found on its first run
# and gives it ever after, as a cache that never asks again would; one
# gives half of the image and zeros after it.
IMAGE_BLOCKS = IMAGE_BYTES // BLOCK
COPY = "dd if=tempdir/winflash.fd bs=%d skip=1 count=%%d 2>/dev/null" % BLOCK
DONE = ' && echo "BIOSRom.bin successfully created."'
SHARE_WRONG_WRITERS = {
    "first-image-kept": (
        shell_writer("{ [ -e /tmp/kept ] || %s >/tmp/kept; } && cp /tmp/kept BIOSRom.bin" % (COPY % IMAGE_BLOCKS) + DONE),
        "stale",
    ),
    "half-image": (
        shell_writer("{ %s; dd if=/dev/zero bs=%d count=%d 2>/dev/null; } >BIOSRom.bin"
                     % (COPY % (IMAGE_BLOCKS // 2), BLOCK, IMAGE_BLOCKS // 2) + DONE),
        "torn",
    ),
}
SELF_TEST_KERNEL = "6.12"


def versions():
    """The two packages, which differ in their images alone."""
    images = [random.Random(seed).randbytes(IMAGE_BYTES) for seed in SEEDS]
    return [PACKAGE_HEAD + START_TAG + b"H" * 8 + image + b"T" * 8 + END_TAG + b"\0" * 64 for image in images], [
        hashlib.md5(image).hexdigest() for image in images
    ]


def image_offset():
    return len(PACKAGE_HEAD + START_TAG) + 8


def put_version(path, package):
    """The package's image rewritten in place, as an editor that patches the
    file would, in pieces."""
    start = image_offset()
    with open(path, "r+b") as file:
        for offset in range(start, start + IMAGE_BYTES, PIECE):
            file.seek(offset)
            file.write(package[offset : min(offset + PIECE, start + IMAGE_BYTES)])
            file.flush()
            time.sleep(PIECE_PAUSE_SECONDS)


class Console(threading.Thread):
    """The guest's console, read to its end as it comes."""

    def __init__(self, process):
        super().__init__(daemon=True)
        self.process = process
        self.lines = []

    def run(self):
        for line in self.process.stdout:
            self.lines.append(line.decode(errors="replace").rstrip("\n"))


def drive_runs(ctl, package_path, packages, mounts, runs, guest_process):
    """The host's side of every run, in the guest's order; answers each
    run's kind: the index of the version held for a quiet run, None for a
    rewritten one."""
    kinds = {}
    quiet_turn = 0
    for mount in mounts:
        for number in range(runs):
            go = os.path.join(ctl, "go-%s-%d" % (mount, number))
            done = os.path.join(ctl, "done-%s-%d" % (mount, number))
            failed = os.path.join(ctl, "failed-" + mount)
            quiet = number % 2 == 0
            if quiet:
                kinds[(mount, number)] = quiet_turn
                put_version(package_path, packages[quiet_turn])
                quiet_turn ^= 1
            else:
                kinds[(mount, number)] = None
            open(go, "w").close()
            deadline = time.monotonic() + RUN_TIMEOUT
            turn = 0
            while not os.path.exists(done) and not os.path.exists(failed):
                if guest_process.poll() is not None or time.monotonic() > deadline:
                    return kinds
                if quiet:
                    time.sleep(0.05)
                else:
                    turn ^= 1
                    put_version(package_path, packages[turn])
            if os.path.exists(failed):
                break
    return kinds


def run_kernel(kernel, cache, initramfs, work, mounts, runs, accel, writer=None):
    """(the kernel's version, the console's @@ lines, each run's kind), with
    the tool or the named writer in its place."""
    kernel_image, _, version = fetch_kernel(cache, kernel)
    folder = os.path.join(work, "share-%s-%s" % (kernel, writer or "tool"))
    shutil.rmtree(folder, ignore_errors=True)
    share = os.path.join(folder, "share")
    ctl = os.path.join(folder, "ctl")
    os.makedirs(os.path.join(share, "run", "tempdir"))
    os.makedirs(ctl)
    packages, _ = versions()
    package_path = os.path.join(share, "run", "tempdir", "winflash.fd")
    with open(package_path, "wb") as file:
        file.write(packages[1])
    guest = Guest(kernel, kernel_image, initramfs, accel)
    arguments = ["powercut.fs=9p", "powercut.share=" + ",".join(mounts), "powercut.runs=%d" % runs]
    if writer:
        arguments.append("powercut.writer=" + writer)
    process = guest.start([], arguments, shares=[("share", share), ("ctl", ctl)])
    console = Console(process)
    console.start()
    try:
        kinds = drive_runs(ctl, package_path, packages, mounts, runs, process)
        process.wait(timeout=BOOT_TIMEOUT)
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()
        console.join(timeout=10)
    return version, [line.strip() for line in console.lines if line.startswith("@@")], kinds


def judged(line, kinds, digests):
    """(mount, the column a guest's @@share line counts in, whether that is
    what a judged mount must give)."""
    _, mount, number, status, image, left = line.split(None, 5)
    kind = kinds.get((mount, int(number)))
    if status == "1" and image == "none" and left == "clean":
        # Refusing a package that no one wrote during the run is no fault
        # of the folder's, but it is one of the tool's.
        return mount, "refused", kind is None
    if status != "0" or left != "clean":
        return mount, "left behind", False
    if image not in digests:
        return mount, "torn", False
    if kind is None:
        return mount, "one version", True
    return (mount, "right", True) if image == digests[kind] else (mount, "stale", False)


def judge_boot(kernel, version, lines, kinds, mounts, runs, digests):
    """(table rows, failures) for one kernel's runs. A failure is (the
    column of a judged run that did not hold, or None where the trial
    itself went wrong, and what to say of it)."""
    counts = {mount: collections.Counter() for mount in mounts}
    failures = []
    tool_said = []
    for line in lines:
        if line.startswith("@@tool "):
            tool_said.append(line[len("@@tool ") :])
            continue
        if line.startswith("@@mount failed"):
            failures.append((None, "Linux %s: %s" % (version, line)))
            continue
        if not line.startswith("@@share "):
            continue
        mount, column, held = judged(line, kinds, digests)
        counts[mount]["runs"] += 1
        counts[mount][column] += 1
        if mount in JUDGED and not held:
            kind = "rewritten" if kinds.get((mount, int(line.split()[2]))) is None else "quiet"
            said = "".join("\n  the tool: " + said for said in tool_said)
            failures.append((column, "Linux %s, 9p cache=%s, a %s run: %s (%s)%s" % (version, mount, kind, column, line,
                                                                                   said)))
        tool_said = []
    rows = []
    for mount in mounts:
        row = counts[mount]
        if row["runs"] < runs:
            failures.append((None, "Linux %s, 9p cache=%s: %d of %d runs reported" % (version, mount, row["runs"],
                                                                                     runs)))
        shown = "judged" if mount in JUDGED else "shown"
        rows.append("| %s | %s | %s | " % (kernel, mount, shown) + " | ".join(str(row[c]) for c in COLUMNS) + " |")
    return rows, failures


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True, help="the static brindlecast to run in the guest")
    parser.add_argument("--work", required=True, help="folder for the initramfs and the shared folders")
    parser.add_argument("--kernel-cache", help="folder for the kernels fetched (default: in --work)")
    parser.add_argument("--kernels", default=",".join(KERNELS), help="comma-separated, of %s" % ", ".join(KERNELS))
    parser.add_argument("--mounts", default=",".join(MOUNTS),
                        help="comma-separated 9p cache modes, each perhaps with -dropped")
    parser.add_argument("--runs", type=int, default=RUNS, help="runs per mount and kernel, half of them quiet")
    parser.add_argument("--accel", choices=("tcg", "kvm"), default="tcg",
                        help="qemu's accelerator: tcg emulates, kvm needs /dev/kvm")
    parser.add_argument("--self-test", action="store_true",
                        help="run each wrong writer in the tool's place instead, on Linux %s" % SELF_TEST_KERNEL)
    return parser.parse_args()


def prepare_initramfs(work, cache, kernel, tool):
    """The kernel's initramfs with 9p's modules, the tool and every writer;
    None when the kernel has no 9p."""
    _, root, version = fetch_kernel(cache, kernel)
    order = module_order(root, version, DISK_MODULES + MODULES)
    if order is None:
        return None
    path = os.path.join(work, "initramfs-share-%s.cpio" % kernel)
    writers = dict(WRITERS, **{name: body for name, (body, _) in SHARE_WRONG_WRITERS.items()})
    make_initramfs(path, tool, {"9p": order}, writers)
    return path


TABLE_HEAD = ["| kernel | 9p cache | verdict | " + " | ".join(COLUMNS) + " |",
              "| --- | --- | --- |" + " ---: |" * len(COLUMNS)]


def self_test(options, work, cache, digests):
    """Each wrong writer in the tool's place, on the first judged mount:
    flagged for its own fault alone."""
    initramfs = prepare_initramfs(work, cache, SELF_TEST_KERNEL, options.tool)
    if initramfs is None:
        log("Linux %s has no 9p" % SELF_TEST_KERNEL)
        return 1
    mounts = [JUDGED[0]]
    wrong = []
    for writer, (_, fault) in SHARE_WRONG_WRITERS.items():
        version, lines, kinds = run_kernel(SELF_TEST_KERNEL, cache, initramfs, work, mounts, options.runs,
                                           options.accel, writer)
        rows, failures = judge_boot(SELF_TEST_KERNEL, version, lines, kinds, mounts, options.runs, digests)
        flagged = {column for column, _ in failures}
        log("%s, which gives a %s image:\n\n%s\n" % (writer, fault, "\n".join(TABLE_HEAD + rows)))
        if flagged != {fault}:
            wrong.append("%s: flagged for %s, not for %s alone" % (writer, sorted(map(str, flagged)), fault))
    if wrong:
        log("FAILED:\n  " + "\n  ".join(wrong))
        return 1
    log("Each wrong writer was flagged for its fault alone.")
    return 0


def main():
    options = parse_options()
    work = os.path.abspath(options.work)
    os.makedirs(work, exist_ok=True)
    cache = options.kernel_cache or work
    _, digests = versions()
    with locked(os.path.join(work, ".run-lock")):
        if options.self_test:
            return self_test(options, work, cache, digests)
        kernels = options.kernels.split(",")
        mounts = options.mounts.split(",")
        initramfs = {kernel: prepare_initramfs(work, cache, kernel, options.tool) for kernel in kernels}
        if None in initramfs.values():
            log("A kernel has no 9p: %s" % ", ".join(k for k, path in initramfs.items() if path is None))
            return 1
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(kernels)) as pool:
            boots = list(pool.map(lambda k: run_kernel(k, cache, initramfs[k], work, mounts, options.runs,
                                                       options.accel), kernels))
    rows = list(TABLE_HEAD)
    failures = []
    for kernel, (version, lines, kinds) in zip(kernels, boots):
        more_rows, more_failures = judge_boot(kernel, version, lines, kinds, mounts, options.runs, digests)
        rows += more_rows
        failures += [text for _, text in more_failures]
    log("The package in a folder the host shares over 9p, the host rewriting it or not:\n\n" + "\n".join(rows))
    if failures:
        log("\nFAILED:")
        for line in failures:
            log("  " + line)
        return 1
    log("\nEvery judged run held.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
