"""The image read back from the device: the tool in the qemu guest, on a
FAT32 and an ext4 disk that device-mapper's dm-flakey sits on, set up after
the package and a previous image are on the disk (guest_read_back.sh):

- drop_writes: every write is acknowledged and none is stored;
- corrupt_bio_byte: every write is stored with its first byte set to 255.
  Before Linux 6.5 dm-flakey changes the written pages in place, so the
  page cache holds the change too, and a read from the cache would see it:
  on those kernels only drop_writes tells a read from the device from one
  from the cache, and corrupt_bio_byte is not run;
- none: the same table, never down.

With a fault every run must give status 1 and "Failed to write to output
file: BIOSRom.bin", with the folder as it was: the previous image, and no
other file. Without one every run must give status 0 and the exact image,
which the disk, mounted afresh, must hold.

dmsetup and its library come unpacked from Debian's packages; the
libraries they load, from this machine.

The exit status is 0 when every run held, 1 otherwise. With --mutants, each
named mutant of tests/mutants/mutants.py is built statically and run in the
tool's place, and the exit status is 0 when every one of them was caught on
every kernel: some run whose verdict failed.

    read_back.py --tool T --work DIR [--kernel-cache DIR] [--kernels 6.1,6.12] [--runs N]
    read_back.py --mutants KEY,... --source DIR --work DIR ...
"""

import argparse
import concurrent.futures
import glob
import hashlib
import os
import random
import shutil
import sys

from disks import FILE_SYSTEMS, prepare_disk
from guest import DISK_MODULES, KERNELS, Guest, fetch_kernel, make_initramfs, module_order
from host import LOADER, MIB, copy_disk, exit_status, loaded_libraries, locked, log, unpacked
from package import package_of

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mutants"))
import mutants  # noqa: E402

FILE_SYSTEM_NAMES = ("fat32", "ext4")
FAULTS = ("none", "drop_writes", "corrupt_bio_byte")
# From this release on, dm-flakey corrupts a copy of the written data, not
# the page cache's pages.
COPYING_CORRUPTION_FROM = (6, 5)
RUNS = 3
IMAGE_BYTES = 6 * MIB + 5
SEED = 3301
OLD_IMAGE = b"previous good image\r\n\x00\x1a"
WRITE_FAILS = "Failed to write to output file: BIOSRom.bin"
BOOT_TIMEOUT = 900
MODULES = DISK_MODULES + ("dm_flakey", "vfat", "nls_cp437", "nls_ascii", "ext4")
DM_PACKAGES = ("dmsetup", "libdevmapper1.02.1")
GUEST_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guest_read_back.sh")


def the_package():
    image = random.Random(SEED).randbytes(IMAGE_BYTES)
    return package_of(image), image


def fetch_dmsetup(cache):
    """dmsetup, its library and the libraries they load (their paths here),
    by their path in the initramfs; the packages unpacked into the cache
    once."""
    root = unpacked(os.path.join(cache, "dmsetup"), list(DM_PACKAGES))
    (dmsetup,) = glob.glob(os.path.join(root, "*", "dmsetup")) or glob.glob(os.path.join(root, "usr", "*", "dmsetup"))
    (own_library_folder,) = {os.path.dirname(path) for path in glob.glob(os.path.join(root, "**", "libdevmapper.so.*"),
                                                                         recursive=True)}
    programs = {"dm/bin/dmsetup": dmsetup, LOADER.lstrip("/"): LOADER, "read_back.sh": GUEST_SCRIPT}
    programs.update({"dm/lib/" + os.path.basename(library): library
                     for library in loaded_libraries(dmsetup, own_library_folder)})
    return programs


def faults_of(kernel):
    """The faults that tell a read from the device from one from the cache
    on `kernel`, a release such as 6.12."""
    release = tuple(int(part) for part in kernel.split(".")[:2])
    return FAULTS if release >= COPYING_CORRUPTION_FROM else FAULTS[:2]


def prepare(work, cache, kernel, tool, programs, name):
    """The initramfs for `tool`, and the disks, one for each file system
    and fault, each (path, disk's name in the guest, mount type, fault);
    None when the kernel lacks a module."""
    _, root, version = fetch_kernel(cache, kernel)
    order = module_order(root, version, MODULES)
    if order is None:
        return None
    folder = os.path.join(work, "%s-%s" % (name, kernel))
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    initramfs = os.path.join(folder, "initramfs.cpio")
    make_initramfs(initramfs, tool, {"readback": order}, {}, programs=programs)
    package, _ = the_package()
    disks = []
    for fs_name in FILE_SYSTEM_NAMES:
        fs = FILE_SYSTEMS[fs_name]
        prepared = os.path.join(work, "prepared-%s.img" % fs_name)
        with locked(prepared + ".lock"):
            if not os.path.exists(prepared + ".ready"):
                prepare_disk(fs, prepared, {"tempdir/winflash.fd": package, "BIOSRom.bin": OLD_IMAGE})
                open(prepared + ".ready", "w").close()
        for fault in faults_of(kernel):
            disk = os.path.join(folder, "%s-%s.img" % (fs_name, fault))
            copy_disk(prepared, disk)
            disks.append((disk, "vd" + chr(ord("a") + len(disks)), fs.mount_type, fault, fs_name))
    return initramfs, disks


def boot(kernel, cache, initramfs, disks, runs, accel):
    kernel_image, _, version = fetch_kernel(cache, kernel)
    guest = Guest(kernel, kernel_image, initramfs, accel)
    entries = ",".join("%s:%s:%s" % (device, mount_type, fault) for _, device, mount_type, fault, _ in disks)
    arguments = ["rdinit=/read_back.sh", "readback.disks=" + entries, "readback.runs=%d" % runs]
    console = guest.run_to_end([disk for disk, *_ in disks], arguments, BOOT_TIMEOUT).decode(errors="replace")
    return version, [line.strip() for line in console.splitlines() if line.startswith("@@")]


def judge(kernel, version, lines, disks, runs):
    """The table's rows, and (kind, text) for each failure: a "verdict" is a
    run or a disk that did not hold, an "error" a guest that could not run
    the case."""
    _, image = the_package()
    image_md5 = hashlib.md5(image).hexdigest()
    old_md5 = hashlib.md5(OLD_IMAGE).hexdigest()
    rows, failures = [], []
    if "@@end" not in lines:
        failures.append(("error", "Linux %s: the guest did not finish: %s" % (kernel, lines[-5:])))
    tool_lines = []
    results = {}
    stored = {}
    for line in lines:
        words = line.split()
        if words[0] == "@@tool":
            tool_lines.append(line[len("@@tool ") :])
        elif words[0] == "@@readback" and len(words) >= 7:
            device, fault, number, status, md5 = words[1:6]
            left = " ".join(words[6:])
            results.setdefault(device, []).append((int(status), md5, left, tool_lines))
            tool_lines = []
        elif words[0] == "@@stored" and len(words) == 4:
            stored[words[1]] = words[3]
        elif words[0] == "@@failed":
            failures.append(("error", "Linux %s: %s" % (kernel, line)))
    for _, device, _, fault, fs_name in disks:
        each = results.get(device, [])
        where = "Linux %s (%s), %s, %s" % (kernel, version, fs_name, fault)
        if fault == "none":
            held = [r for r in each if r[0] == 0 and r[1] == image_md5 and r[2] == "clean"]
            if stored.get(device) != image_md5:
                failures.append(("verdict", "%s: the disk, mounted afresh, holds %s" % (where, stored.get(device))))
        else:
            held = [r for r in each if r[0] == 1 and r[1] == old_md5 and r[2] == "clean" and WRITE_FAILS in r[3]]
        if len(each) != runs or len(held) != runs:
            failures.append(("verdict", "%s: %d of %d runs held: %s" % (where, len(held), runs,
                                                                      [(r[0], r[1][:8], r[2]) for r in each])))
        rows.append("| %s | %s | %s | %d | %d |" % (kernel, fs_name, fault, len(each), len(held)))
    return rows, failures


TABLE_HEAD = ["| kernel | file system | fault | runs | held |", "| --- | --- | --- | ---: | ---: |"]


def run_tool(options, work, cache, tool, name):
    """The table's rows and the failures of every kernel, for `tool`."""
    kernels = options.kernels.split(",")
    programs = fetch_dmsetup(cache)
    prepared = {kernel: prepare(work, cache, kernel, tool, programs, name) for kernel in kernels}
    missing = [kernel for kernel, found in prepared.items() if found is None]
    if missing:
        return [], {kernel: [("error", "Linux %s lacks dm-flakey or a file system's module" % kernel)]
                    for kernel in missing}
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(kernels)) as pool:
        boots = list(pool.map(lambda k: boot(k, cache, prepared[k][0], prepared[k][1], options.runs, options.accel),
                              kernels))
    rows, failures = list(TABLE_HEAD), {}
    for kernel, (version, lines) in zip(kernels, boots):
        more_rows, more_failures = judge(kernel, version, lines, prepared[kernel][1], options.runs)
        rows += more_rows
        failures[kernel] = more_failures
        shutil.rmtree(os.path.join(work, "%s-%s" % (name, kernel)), ignore_errors=True)
    return rows, failures


def build_mutants(options, work):
    """Each named mutant, built statically: its executable by its key."""
    chosen = [mutant for mutant in mutants.MUTANTS if mutant.key in options.mutants.split(",")]
    if len(chosen) != len(options.mutants.split(",")):
        raise RuntimeError("no such mutant among %s" % options.mutants)
    folder = os.path.join(work, "mutants")
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(chosen)) as pool:
        list(pool.map(lambda m: mutants.build(options.source, os.path.join(folder, m.key), m, "Release", None,
                                              ["-DBRINDLECAST_STATIC=ON"]), chosen))
    return {mutant.key: mutants.executable_of(folder, mutant, "brindlecast") for mutant in chosen}


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", help="the static brindlecast to run in the guest")
    parser.add_argument("--mutants", help="comma-separated keys of mutants that must be caught, instead")
    parser.add_argument("--source", help="the source folder the mutants are made from")
    parser.add_argument("--work", required=True, help="folder for the initramfs and the disks")
    parser.add_argument("--kernel-cache", help="folder for the kernels fetched (default: in --work)")
    parser.add_argument("--kernels", default=",".join(KERNELS), help="comma-separated, of %s" % ", ".join(KERNELS))
    parser.add_argument("--runs", type=int, default=RUNS, help="runs per disk")
    parser.add_argument("--accel", choices=("tcg", "kvm"), default="tcg",
                        help="qemu's accelerator: tcg emulates, kvm needs /dev/kvm")
    options = parser.parse_args()
    if bool(options.tool) == bool(options.mutants) or (options.mutants and not options.source):
        parser.error("give --tool, or --mutants with --source")
    return options


def main():
    options = parse_options()
    work = os.path.abspath(options.work)
    os.makedirs(work, exist_ok=True)
    cache = options.kernel_cache or work
    with locked(os.path.join(work, ".run-lock")):
        if options.tool:
            rows, failures = run_tool(options, work, cache, os.path.abspath(options.tool), "tool")
            log("The image read back on dm-flakey:\n\n" + "\n".join(rows))
            return exit_status([text for each in failures.values() for _, text in each], "Every run held.")
        not_caught = []
        for key, executable in build_mutants(options, work).items():
            rows, failures = run_tool(options, work, cache, executable, key)
            log("Mutant %s on dm-flakey:\n\n%s\n" % (key, "\n".join(rows)))
            # Only a verdict that failed is a catch; a guest that could not
            # run the case proves nothing.
            for kernel, each in failures.items():
                verdicts = [text for kind, text in each if kind == "verdict"]
                errors = [text for kind, text in each if kind == "error"]
                caught = bool(verdicts) and not errors
                log("%s on Linux %s: %s" % (key, kernel, "caught: " + verdicts[0] if caught else "NOT CAUGHT %s" % errors))
                if not caught:
                    not_caught.append("%s on Linux %s" % (key, kernel))
        return exit_status(["not caught: " + line for line in not_caught], "Every mutant was caught on every kernel.")


if __name__ == "__main__":
    sys.exit(main())
