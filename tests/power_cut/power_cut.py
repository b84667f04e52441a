#!/usr/bin/env python3
"""Power cuts under a writer of BIOSRom.bin, in a virtual machine.

Each trial boots one of Debian's kernels under qemu on a fresh copy of a
prepared disk that holds tempdir/winflash.fd and a previous BIOSRom.bin,
runs one writer in the disk's root folder, and cuts the power: a SIGKILL of
qemu, whose disk is a raw file with cache=writeback, so that whatever the
guest kernel had not yet sent to its disk is lost. The console is read to its
end, and the disk read back and judged (verdict.py).

The cut comes 0 to 50 ms after the writer's success line, or at a random
moment of the run; a cut whose console shows the success line is judged as
one after it. A replay (--replay) logs every write and flush of a run and
reads back sampled crash states of a disk that reorders the writes it has
not flushed: each state up to a flush, and between two flushes each prefix,
each prefix less one write, each write alone, and every subset where there
are at most 10 writes (or --subset-cap of them, drawn at random), else
random ones. What must hold for the tool in every state tried:

- BIOSRom.bin is exactly the previous image or exactly the new one, and the
  new one after the success line (or in a replayed state that holds the
  flush the success line came after);
- no other name is in the folder, but for a left-over named temporary
  BIOSRom.bin.<pid>-<n>.tmp on a file system with no unnamed files (FAT32,
  exFAT, NTFS), and that only before the success line;
- the checker finds nothing beyond an unclean unmount, or what it repairs
  without loss (counted), or damage to that left-over temporary that it
  names by its path (counted).

--self-test runs the writers that the harness must flag instead of the
tool, and fails unless it flags each of them in every kind of cut; during
the run, in every cut that came after the success line or the writer's
end, of which one comes as soon as the host reads that line.

The exit status is 0 when every trial held, 1 otherwise.
"""

import argparse
import collections
import glob
import os
import random
import shutil
import sys
import tempfile
import time

from broken_verdicts import BROKEN_VERDICTS
from cut import AFTER_SUCCESS, ON_SUCCESS_LINE, Bench, Cut, boot_and_cut, run_phase
from disks import FILE_SYSTEMS, prepare_disk
from guest import DISK_MODULES, KERNELS, Guest, fetch_kernel, make_initramfs, module_order
from host import MIB, copy_disk, exit_status, held_work, log
from package import package_of
from replay import logs_not_giving_their_disk, replay_trial
from verdict import Content, Moment, Outcome, Trial
from writers import NEW_IMAGE_SIZE, RECIPES, RIGHT_UNDER_REPLAY, WRITERS, WRONG_UNDER_REPLAY, WRONG_WRITERS

PREVIOUS_IMAGE_SIZE = 16 * MIB
# A guess at a writer's run time when no run showed its success line.
UNMEASURED_RUN_TIME = 3.0

# The self-test: where the wrong writers run (a file system with a journal
# and one without), how often, and where the replay must tell the tool's
# order without its hold from the order with it.
SELF_TEST_FILE_SYSTEMS = ("ext4", "fat32")
SELF_TEST_AFTER_SUCCESS = 1
# During the run, a cut at half the run's measured time, which may come
# before the success line or after it, and one on the success line itself,
# which is sure to come after it: a wrong writer must be flagged there
# however long its run takes.
SELF_TEST_DURING_RUN = (0.5,)
SELF_TEST_ON_SUCCESS_LINE = 1
SELF_TEST_REPLAY_FILE_SYSTEM = "fat32"


def package_and_images():
    """The package, its image and the previous image: fixed pseudo-random
    bytes, so that any mix of old and new, or of new and zeros, shows."""
    generator = random.Random(1205)
    image = generator.randbytes(NEW_IMAGE_SIZE)
    previous = generator.randbytes(PREVIOUS_IMAGE_SIZE)
    return package_of(image), image, previous


def kernel_file_systems(root, version):
    """{mount type: module files} for each file system this kernel has."""
    sets = {}
    for fs in FILE_SYSTEMS.values():
        order = module_order(root, version, DISK_MODULES + fs.modules)
        if order is not None:
            sets[fs.mount_type] = order
    return sets


def probe_accel(guest, prepared, work):
    """KVM where a probe boot gets to the writer quickly; TCG otherwise, since
    on some hosts a KVM guest stalls at boot."""
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return "tcg"
    probe = Guest(guest.kernel, guest.kernel_image, guest.initramfs, "kvm")
    name = next(iter(prepared))
    scratch = tempfile.mkdtemp(prefix="probe-", dir=work)
    disk = os.path.join(scratch, "disk.raw")
    try:
        copy_disk(prepared[name], disk)
        boot_and_cut(probe, disk, FILE_SYSTEMS[name], Trial(name, "tool", Moment.DURING_RUN), Cut(delay=0.0), timeout=8)
        return "kvm"
    except Exception:
        return "tcg"
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def median_run_times(trials):
    """The median time to the success line, by file system and writer, so
    that most random cuts fall before the success line."""
    times = collections.defaultdict(list)
    for trial in trials:
        if trial.success_seen:
            times[(trial.fs, trial.writer)].append(trial.run_time)
    run_times = collections.defaultdict(lambda: UNMEASURED_RUN_TIME)
    for key, measured in times.items():
        run_times[key] = sorted(measured)[len(measured) // 2]
    return run_times


def cut_trials(plans, after, during_fractions, bench, kernel, on_success_line=0):
    """Cuts after the success line for each (file system, writer), then cuts
    during the run: at the given fractions of its measured time (None: a
    uniform moment within it), and on_success_line more as soon as the host
    reads the success line. At least one cut after the success line
    measures the time; it counts like any other."""
    first = [Trial(fs, writer, Moment.AFTER_SUCCESS, kernel) for fs, writer in plans for _ in range(after)]
    if during_fractions and not after:
        first = [Trial(fs, writer, Moment.AFTER_SUCCESS, kernel) for fs, writer in plans]
    log("Cuts after the success line:")
    trials = run_phase([(t, AFTER_SUCCESS) for t in first], bench)
    if during_fractions or on_success_line:
        run_times = median_run_times(trials)
        planned = []
        for fs, writer in plans:
            for fraction in during_fractions:
                share = random.random() if fraction is None else fraction
                planned.append((Trial(fs, writer, Moment.DURING_RUN, kernel), Cut(delay=share * run_times[(fs, writer)])))
            planned += [(Trial(fs, writer, Moment.DURING_RUN, kernel), ON_SUCCESS_LINE) for _ in range(on_success_line)]
        log("Cuts at moments of the run:")
        trials += run_phase(planned, bench)
    return trials


def replays(runs, bench, subsets, state_cap=None):
    """runs: (file system, writer) per logged run; subsets: (random subsets,
    cap on every subset) between two flushes; state_cap: at most this many
    states per run, or None for all."""
    log("Logged runs, replayed to sampled crash states:")
    trials = []
    for fs, writer in runs:
        trials += replay_trial(bench, fs, writer, subsets, state_cap)
    return trials


COLUMNS = (
    "trials",
    "success line seen",
    Outcome.NEW.value,
    Outcome.PREVIOUS.value,
    Outcome.MISSING.value,
    Outcome.OTHER.value,
    ".tmp left",
    ".tmp damaged",
    "repaired without loss",
    "checker complaint",
    Outcome.BROKEN.value,
    "failed",
)


def table(trials):
    """Markdown rows: kernel x file system x moment x outcome."""
    rows = collections.OrderedDict()
    for trial in trials:
        row = rows.setdefault((trial.kernel, trial.fs, trial.moment), collections.Counter())
        row["trials"] += 1
        row[trial.outcome.value] += 1
        row[".tmp left"] += 1 if trial.temporaries else 0
        row[".tmp damaged"] += 1 if trial.temporary_damage else 0
        row["repaired without loss"] += 1 if trial.repairs else 0
        row["checker complaint"] += 1 if trial.complaints else 0
        row["success line seen"] += 1 if trial.success_seen else 0
        row["failed"] += 1 if trial.failures else 0
    lines = [
        "| kernel | file system | cut | " + " | ".join(COLUMNS) + " |",
        "| --- | --- | --- |" + " ---: |" * len(COLUMNS),
    ]
    order = {name: index for index, name in enumerate(FILE_SYSTEMS)}
    for (kernel, fs, moment), counts in sorted(
        rows.items(), key=lambda item: (item[0][0], order.get(item[0][1], -1), list(Moment).index(item[0][2]))
    ):
        lines.append("| %s | %s | %s | " % (kernel, fs, moment.value) + " | ".join(str(counts[c]) for c in COLUMNS) + " |")
    repairs = collections.Counter((t.fs, kind) for t in trials for kind in set(t.repairs))
    if repairs:
        counted = "; ".join("%s %s: %d" % (fs, kind, n) for (fs, kind), n in sorted(repairs.items()))
        lines += ["", "Repairs without loss, by kind: " + counted]
    return "\n".join(lines)


def self_test_misses(trials):
    """What the harness failed to flag, or could not judge, per writer and
    kind of cut: every cut after the success line, every cut during the run
    whose console shows the success line or the writer's end (of which
    there must be one), and at least one replayed state. A cut before the
    success line need not be flagged, since a wrong writer may not have
    reached the disk yet; so which of them are flagged does not decide."""
    misses = []
    for writer in WRONG_WRITERS + WRONG_UNDER_REPLAY + RIGHT_UNDER_REPLAY:
        moments = list(Moment) if writer in WRONG_WRITERS else [Moment.REPLAYED]
        for moment in moments:
            mine = [t for t in trials if t.writer == writer and t.moment == moment]
            said = "%s, %s" % (writer, moment.value)
            flagged = [t for t in mine if t.failures]
            decisive = [t for t in mine if t.success_seen or t.exit_status is not None]
            if not mine or any(t.outcome == Outcome.BROKEN for t in mine):
                misses.append("%s: not run, or a trial gave no outcome" % said)
            elif writer in RIGHT_UNDER_REPLAY:
                if flagged:
                    misses.append("%s: a right order was flagged in %d states" % (said, len(flagged)))
            elif moment == Moment.AFTER_SUCCESS and len(flagged) < len(mine):
                misses.append("%s: flagged in %d of %d" % (said, len(flagged), len(mine)))
            elif moment == Moment.DURING_RUN and not decisive:
                misses.append("%s: no cut came after the success line or the writer's end" % said)
            elif moment == Moment.DURING_RUN and any(not t.failures for t in decisive):
                misses.append("%s: a cut after the success line or the writer's end not flagged" % said)
            elif not flagged:
                misses.append("%s: not flagged" % said)
    return misses


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True, help="the static brindlecast to run in the guest")
    parser.add_argument("--work", required=True, help="folder for the disks and trials")
    parser.add_argument("--kernel-cache", help="folder for the kernels fetched (default: in --work)")
    parser.add_argument("--kernel", choices=sorted(KERNELS), default="6.1", help="Debian's kernel to boot")
    parser.add_argument("--after-success", type=int, default=3, help="cuts after the success line, per file system")
    parser.add_argument("--during-run", type=int, default=5, help="cuts at random moments, per file system")
    parser.add_argument(
        "--sweep-variable",
        metavar="NAME",
        help="an environment variable that, when set, gives the cuts of each kind per file system instead",
    )
    parser.add_argument(
        "--file-systems", help="comma-separated, of %s (default: all the kernel has)" % ", ".join(FILE_SYSTEMS)
    )
    parser.add_argument("--self-test", action="store_true", help="run the wrong writers instead, which must be flagged")
    parser.add_argument(
        "--broken-verdict",
        choices=sorted(BROKEN_VERDICTS),
        help="with --self-test, judge with this wrong verdict: the self-test must then fail",
    )
    parser.add_argument(
        "--recipes",
        default="",
        help="comma-separated orders of syncs (%s) to measure beside the tool, reported only" % ", ".join(RECIPES),
    )
    parser.add_argument(
        "--replay",
        type=int,
        default=0,
        help="logged runs per file system, each read back in sampled crash states (writes up to each flush, and subsets between)",
    )
    parser.add_argument(
        "--replay-variable", metavar="NAME", help="an environment variable that, when set, gives --replay instead"
    )
    parser.add_argument(
        "--log-check",
        type=int,
        default=0,
        metavar="N",
        help="instead of any trial, N logged runs per file system, each only checked against the disk it left; reported only",
    )
    parser.add_argument(
        "--random-subsets",
        type=int,
        default=16,
        help="random subsets between two flushes with more than 10 writes (fewer are tried in every subset)",
    )
    parser.add_argument(
        "--subset-cap",
        type=int,
        help="at most this many of every subset between two flushes with 10 writes or fewer, drawn at random (default: all)",
    )
    parser.add_argument(
        "--state-cap",
        type=int,
        help="at most this many crash states per logged run: each state at a flush, then others drawn at random (default: all)",
    )
    parser.add_argument("--jobs", type=int, default=0, help="guests and read-backs at once (default: one per core)")
    parser.add_argument(
        "--accel",
        choices=("auto", "tcg", "kvm"),
        default="auto",
        help="qemu's accelerator; auto: KVM where /dev/kvm may be read and written and a probe guest reaches the writer"
        " within 8 s (on some hosts a KVM guest stalls at boot), TCG otherwise",
    )
    parser.add_argument("--table", help="also write the table to this file")
    options = parser.parse_args()
    for variable, attributes in (
        (options.sweep_variable, ("after_success", "during_run")),
        (options.replay_variable, ("replay",)),
    ):
        if variable and os.environ.get(variable):
            try:
                count = int(os.environ[variable])
            except ValueError:
                parser.error("%s=%s is no count" % (variable, os.environ[variable]))
            if count < 1:
                parser.error("%s=%s: a sweep needs at least one trial of each kind" % (variable, count))
            for attribute in attributes:
                setattr(options, attribute, count)
    if options.sweep_variable and min(options.after_success, options.during_run) < 1:
        parser.error("a sweep needs at least one trial of each kind")
    if options.replay_variable and options.replay < 1:
        parser.error("a sweep needs at least one replayed run")
    if min(options.after_success, options.during_run, options.replay, options.random_subsets, options.subset_cap or 0,
           options.state_cap or 0) < 0:
        parser.error("a count is negative")
    if options.broken_verdict and not options.self_test:
        parser.error("--broken-verdict checks the self-test: give --self-test too")
    if not (options.self_test or options.log_check) and not (options.after_success or options.during_run or options.replay):
        parser.error("no trial to run")
    return options


def main():
    options = parse_options()
    if options.broken_verdict:
        BROKEN_VERDICTS[options.broken_verdict]()
    # One guest per core: each runs on one host thread under TCG.
    jobs = options.jobs or len(os.sched_getaffinity(0))
    began = time.monotonic()

    with held_work(options) as (work, cache):
        for leftover in glob.glob(os.path.join(work, "trial-*")) + glob.glob(os.path.join(work, "probe-*")):
            shutil.rmtree(leftover, ignore_errors=True)
        kernel_image, root, version = fetch_kernel(cache, options.kernel)
        module_sets = kernel_file_systems(root, version)
        available = [name for name, fs in FILE_SYSTEMS.items() if fs.mount_type in module_sets]
        if options.self_test:
            file_systems = list(SELF_TEST_FILE_SYSTEMS)
        elif options.file_systems:
            file_systems = options.file_systems.split(",")
        else:
            file_systems = available
        lacking = [name for name in file_systems if name not in available]
        if lacking:
            log("Linux %s (%s) has no %s" % (options.kernel, version, ", ".join(lacking)))
            return 1
        initramfs = os.path.join(work, "initramfs-%s.cpio" % version)
        make_initramfs(initramfs, options.tool, module_sets, WRITERS)
        package, image, previous = package_and_images()
        disks = os.path.join(work, "disks")
        shutil.rmtree(disks, ignore_errors=True)
        os.makedirs(disks)
        prepared = {}
        for name in file_systems:
            prepared[name] = os.path.join(disks, name + ".raw")
            prepare_disk(FILE_SYSTEMS[name], prepared[name], {"tempdir/winflash.fd": package, "BIOSRom.bin": previous})
        guest = Guest(options.kernel, kernel_image, initramfs, "tcg")
        guest.accel = probe_accel(guest, prepared, work) if options.accel == "auto" else options.accel
        log("Guest: Linux %s under %s, %d at once" % (version, guest.accel, jobs))
        bench = Bench(guest, prepared, work, Content.of(image), Content.of(previous), jobs)
        if options.log_check:
            log("Logged runs, each checked against the disk it left:")
            for name in file_systems:
                failed = logs_not_giving_their_disk(bench, name, options.log_check)
                log("  %s: %d of %d logs did not give their disk" % (name, failed, options.log_check))
            shutil.rmtree(disks, ignore_errors=True)
            return 0
        if options.self_test:
            plans = [(fs, writer) for writer in WRONG_WRITERS for fs in file_systems]
            trials = cut_trials(
                plans, SELF_TEST_AFTER_SUCCESS, SELF_TEST_DURING_RUN, bench, options.kernel, SELF_TEST_ON_SUCCESS_LINE
            )
            runs = [(fs, writer) for writer in WRONG_WRITERS for fs in file_systems]
            runs += [(SELF_TEST_REPLAY_FILE_SYSTEM, w) for w in WRONG_UNDER_REPLAY + RIGHT_UNDER_REPLAY]
            trials += replays(runs, bench, (options.random_subsets, options.subset_cap))
        else:
            writers = ["tool"] + [name for name in options.recipes.split(",") if name]
            plans = [(fs, writer) for writer in writers for fs in file_systems]
            during = [None] * options.during_run
            trials = cut_trials(plans, options.after_success, during, bench, options.kernel)
            runs = [(fs, "tool") for fs in file_systems for _ in range(options.replay)]
            trials += replays(runs, bench, (options.random_subsets, options.subset_cap), options.state_cap)
        shutil.rmtree(disks, ignore_errors=True)

    report = []
    for writer in sorted({t.writer for t in trials}, key=lambda w: list(WRITERS).index(w)):
        mine = [t for t in trials if t.writer == writer]
        heading = "the tool" if writer == "tool" else "the writer '%s'" % writer
        report += ["BIOSRom.bin after a power cut, %s (%d trials):" % (heading, len(mine)), "", table(mine), ""]
    if options.self_test:
        failed = self_test_misses(trials)
        report.append("The harness flagged every wrong writer." if not failed else "The harness missed:")
        report += ["  " + miss for miss in failed]
    else:
        failed = [
            "%s %s %s: %s" % (t.fs, t.writer, t.moment.value, "; ".join(t.failures))
            for t in trials
            if t.failures and t.writer == "tool"
        ]
    report += ["", "%d s in all" % (time.monotonic() - began)]
    text = "\n".join(report)
    log("\n" + text)
    if options.table:
        with open(options.table, "w") as out:
            out.write(text + "\n")
    return exit_status(failed, "The harness passed its own test." if options.self_test else "Every trial held.")


if __name__ == "__main__":
    sys.exit(main())
