#!/usr/bin/env python3
"""What the read-back adds to a run on a slow stick: the tool and a build of
it without the read-back, in turn, on an ext4 disk that qemu throttles to a
USB 2.0 stick's speeds (30 MB/s read, 10 MB/s write), in the power-cut
test's guest on Linux 6.12. The package stays in the guest's page cache
after the first run, as one just unpacked there would; each run starts
with no image in the folder and nothing left to write. Prints the median
and the 90th percentile of each, from the guest's clock in hundredths of a
second, and the difference of the medians in seconds and as a share.

    usb_stick.py --tool T --without-read-back T2 --work DIR --kernel-cache DIR [--runs N]

Both tools must be static builds: the guest has no C library. Under TCG the
guest's processor is emulated, which slows the comparison in memory too.
"""

import argparse
import os
import random
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "power_cut"))
from disks import FILE_SYSTEMS, prepare_disk  # noqa: E402
from guest import DISK_MODULES, Guest, fetch_kernel, make_initramfs, module_order  # noqa: E402
from power_cut import END_TAG, PACKAGE_HEAD, START_TAG  # noqa: E402

KERNEL = "6.12"
IMAGE_BYTES = 32 << 20
READ_BYTES_PER_SECOND = 30_000_000
WRITE_BYTES_PER_SECOND = 10_000_000
TIMEOUT = 1800
GUEST = """#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read -r module; do insmod "/modules/$module" 2>/dev/null; done </modules/stick.order
while [ ! -b /dev/vda ]; do sleep 0.1; done
mkdir -p /mnt && mount -t ext4 /dev/vda /mnt && cd /mnt
runs=$(sed 's/.*stick.runs=\\([0-9]*\\).*/\\1/' /proc/cmdline)
uptime() { read -r now _ </proc/uptime; echo "${now%%.*}${now#*.}"; }
/brindlecast >/dev/null 2>&1
run=1
while [ $run -le "$runs" ]; do
    for tool in /brindlecast /without-read-back; do
        rm -f BIOSRom.bin
        sync
        start=$(uptime)
        $tool >/dev/null 2>&1
        status=$?
        echo "@@time $tool $status $(($(uptime) - start))"
    done
    run=$((run + 1))
done
poweroff -f
"""


def percentile(values, share):
    ordered = sorted(values)
    return ordered[max(0, -(-len(ordered) * share // 100) - 1)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--without-read-back", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--kernel-cache", required=True)
    parser.add_argument("--runs", type=int, default=11)
    options = parser.parse_args()
    work = os.path.abspath(options.work)
    os.makedirs(work, exist_ok=True)
    kernel_image, root, version = fetch_kernel(options.kernel_cache, KERNEL)
    script = os.path.join(work, "stick.sh")
    with open(script, "w") as file:
        file.write(GUEST)
    initramfs = os.path.join(work, "initramfs.cpio")
    order = module_order(root, version, DISK_MODULES + ("ext4",))
    make_initramfs(initramfs, options.tool, {"stick": order}, {},
                   programs={"stick.sh": script, "without-read-back": options.without_read_back})
    image = random.Random(1).randbytes(IMAGE_BYTES)
    disk = os.path.join(work, "stick.img")
    prepare_disk(FILE_SYSTEMS["ext4"], disk,
                 {"tempdir/winflash.fd": PACKAGE_HEAD + START_TAG + b"H" * 8 + image + b"T" * 8 + END_TAG})
    guest = Guest(KERNEL, kernel_image, initramfs, "tcg")
    command = guest.command([disk], ["rdinit=/stick.sh", "stick.runs=%d" % options.runs])
    throttle = ",throttling.bps-read=%d,throttling.bps-write=%d" % (READ_BYTES_PER_SECOND, WRITE_BYTES_PER_SECOND)
    command[-1] += throttle
    console = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT).stdout
    times = {"/brindlecast": [], "/without-read-back": []}
    for line in console.decode(errors="replace").splitlines():
        words = line.split()
        if words[:1] == ["@@time"] and words[2] == "0":
            times[words[1]].append(int(words[3]) / 100)
    if not all(len(each) == options.runs for each in times.values()):
        sys.exit("not every run succeeded: %s" % times)
    for tool, each in times.items():
        print("%-20s median %.2f s, p90 %.2f s" % (tool, statistics.median(each), percentile(each, 90)))
    added = statistics.median(times["/brindlecast"]) - statistics.median(times["/without-read-back"])
    print("the read-back adds %.2f s, %.0f %% of a run without it"
          % (added, 100 * added / statistics.median(times["/without-read-back"])))
    os.remove(disk)


if __name__ == "__main__":
    main()
