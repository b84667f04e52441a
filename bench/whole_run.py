#!/usr/bin/env python3
"""Whole-run benchmark: times brindlecast against a C baseline that does the
same durable job with raw system calls, and against a hand-written Python
script, on packages made for the purpose. Each runs on the disk and on tmpfs,
where a sync costs nothing, so that the memory side stays visible. Runs are
interleaved; the figures are the median and the 90th percentile of wall
time, with the peak resident memory of each tool.

    whole_run.py --tool T --baseline B --maker M --work DIR [--tmpfs DIR] [--runs N] [--quick] [--target-ratio R]

Each run starts with no BIOSRom.bin in its folder, so the figures show the
extraction itself and not the file system's cost of dropping an old image.
The package is in the page cache after the first round, as it is when a
package is extracted right after it was unpacked.
"""

import argparse
import filecmp
import os
import shutil
import statistics
import sys
import time

MIB = 1 << 20
# (file system, name, image bytes, content, most time allowed as a share of
# the C baseline's); the tags lie 4 KiB from both ends.
PACKAGES = [
    ("disk", "32 MiB random", 32 * MIB, "random", 1.00),
    ("disk", "256 MiB near-misses", 256 * MIB, "near-misses", 0.90),
    ("tmpfs", "32 MiB random", 32 * MIB, "random", 1.00),
    ("tmpfs", "256 MiB near-misses", 256 * MIB, "near-misses", 1.00),
    ("tmpfs", "1 GiB random", 1024 * MIB, "random", 1.00),
]
QUICK_PACKAGES = [
    ("disk", "32 MiB random", 32 * MIB, "random", 1.00),
    ("tmpfs", "32 MiB random", 32 * MIB, "random", 1.00),
]

MIN_SPEEDUP_OVER_PYTHON = 3.0
MEMORY_ALLOWANCE = 8 * MIB


def run_once(command, folder):
    """Wall time in seconds and peak resident bytes of one run in `folder`."""
    output = os.path.join(folder, "BIOSRom.bin")
    if os.path.exists(output):
        os.remove(output)
    started = time.perf_counter()
    child = os.fork()
    if child == 0:
        try:
            os.chdir(folder)
            os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
            os.execv(command[0], command)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(child, 0)
    elapsed = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s failed in %s" % (" ".join(command), folder))
    return elapsed, usage.ru_maxrss * 1024


def make_package(maker, folder, image_bytes, content):
    """A package in `folder`/tempdir, and a working folder for each tool."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "tempdir"))
    package = os.path.join(folder, "tempdir", "winflash.fd")
    if os.spawnv(os.P_WAIT, maker, [maker, package, str(image_bytes), content]) != 0:
        sys.exit("could not make " + package)
    return package


def tool_folder(package_folder, name):
    folder = os.path.join(package_folder, name)
    os.makedirs(folder, exist_ok=True)
    link = os.path.join(folder, "tempdir")
    if not os.path.islink(link):
        os.symlink(os.path.join("..", "tempdir"), link)
    return folder


def percentile(values, share):
    """The nearest-rank percentile: the smallest value that at least `share`
    of the values do not exceed."""
    ordered = sorted(values)
    return ordered[max(0, -(-len(ordered) * share // 100) - 1)]


def verdict(met):
    return "met" if met else "MISSED"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--maker", required=True)
    parser.add_argument("--work", required=True, help="folder on the disk for the packages (several GiB)")
    parser.add_argument("--tmpfs", default="/dev/shm", help="a tmpfs folder for the packages (several GiB of memory)")
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--quick", action="store_true", help="small packages only")
    parser.add_argument("--target-ratio", type=float,
                        help="the most time allowed as a share of the C baseline's, for every package")
    options = parser.parse_args()

    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "extract.py")
    tools = {
        "brindlecast": [os.path.abspath(options.tool)],
        "C baseline": [os.path.abspath(options.baseline)],
        "Python script": [sys.executable, script],
    }
    places = {"disk": options.work, "tmpfs": os.path.join(options.tmpfs, "brindlecast-bench")}
    print("%d interleaved rounds after one that warms the page cache" % options.runs)
    print("%-6s %-20s %-14s %9s %9s %10s %9s %9s" % (
        "on", "package", "tool", "median s", "p90 s", "/ baseline", "peak MiB", "limit MiB"))
    missed = 0
    for place, name, image_bytes, content, max_ratio in QUICK_PACKAGES if options.quick else PACKAGES:
        max_ratio = options.target_ratio or max_ratio
        package_folder = os.path.join(places[place], name.replace(" ", "-"))
        package = make_package(options.maker, package_folder, image_bytes, content)
        package_bytes = os.path.getsize(package)
        folders = {tool: tool_folder(package_folder, tool.replace(" ", "-")) for tool in tools}
        times = {tool: [] for tool in tools}
        peaks = {tool: 0 for tool in tools}
        for round_number in range(options.runs + 1):
            # Rotate the order, so that no tool always runs right after another.
            order = list(tools)[round_number % len(tools) :] + list(tools)[: round_number % len(tools)]
            for tool in order:
                elapsed, peak = run_once(tools[tool], folders[tool])
                peaks[tool] = max(peaks[tool], peak)
                if round_number > 0:  # the first round only warms the page cache
                    times[tool].append(elapsed)
        images = [os.path.join(folders[tool], "BIOSRom.bin") for tool in tools]
        if not all(filecmp.cmp(images[0], image, shallow=False) for image in images[1:]):
            sys.exit("the tools wrote different images for " + name)

        medians = {tool: statistics.median(times[tool]) for tool in tools}
        limit = package_bytes + MEMORY_ALLOWANCE
        for tool in tools:
            print("%-6s %-20s %-14s %9.3f %9.3f %10.2f %9.1f %9s" % (
                place, name, tool, medians[tool], percentile(times[tool], 90),
                medians[tool] / medians["C baseline"], peaks[tool] / MIB,
                "%.1f" % (limit / MIB) if tool == "brindlecast" else ""))
        ratio = medians["brindlecast"] / medians["C baseline"]
        tail_ratio = percentile(times["brindlecast"], 90) / percentile(times["C baseline"], 90)
        checks = [
            ("median at most %.2f x the C baseline's" % max_ratio, ratio <= max_ratio),
            ("90th percentile at most %.2f x the C baseline's" % max_ratio, tail_ratio <= max_ratio),
            ("peak memory at most the package + 8 MiB", peaks["brindlecast"] <= limit),
        ]
        if name == "32 MiB random" and place == "tmpfs":
            speedup = medians["Python script"] / medians["brindlecast"]
            checks.append(("%.1f x faster than the Python script (at least %.0f)" % (speedup, MIN_SPEEDUP_OVER_PYTHON),
                           speedup >= MIN_SPEEDUP_OVER_PYTHON))
        for text, met in checks:
            print("    target %s: %s" % (text, verdict(met)))
            missed += not met
        shutil.rmtree(package_folder)
    print("all targets met" if missed == 0 else "%d target(s) missed" % missed)


if __name__ == "__main__":
    main()
