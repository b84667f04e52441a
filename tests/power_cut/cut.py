"""The cut: a guest booted on a copy of the prepared disk, killed at the
planned moment, its console read to the end, and the disk read back and
judged."""

import concurrent.futures
import dataclasses
import os
import random
import re
import shutil
import signal
import tempfile
import time

from disks import FILE_SYSTEMS, read_back
from guest import Guest, drain_console, read_console, stop, stop_guest
from host import copy_disk, kept_folder, log
from verdict import SUCCESS, Content, Moment, Outcome, console_verdict, judge_read_back

AFTER_SUCCESS_WINDOW = 0.050
WRITER_ENDED = re.compile(rb"@@status \d+\s")
# Seconds a trial may take before it counts as broken rather than as an
# outcome: a boot under TCG takes about 12 s alone, and far longer when every
# core runs a guest.
TRIAL_TIMEOUT = 400


@dataclasses.dataclass(frozen=True)
class Bench:
    """What every trial of a run shares."""

    guest: Guest
    prepared: dict  # the prepared disk's path, by file system
    work: str  # the work folder
    image: Content  # the new image's
    previous: Content  # the previous image's
    jobs: int  # guests and read-backs at once


@dataclasses.dataclass(frozen=True)
class Cut:
    """When the power goes: delay seconds after the writer starts, or with no
    delay, 0 to window seconds after its success line; at once when the
    writer ends without one."""

    delay: float = None
    window: float = AFTER_SUCCESS_WINDOW


AFTER_SUCCESS = Cut()
# Cut as soon as the host reads the success line: a cut that is sure to come
# after it, however long the run takes.
ON_SUCCESS_LINE = Cut(window=0.0)


def writer_arguments(fs, writer):
    return ["powercut.fs=%s" % fs.mount_type, "powercut.options=%s" % fs.mount_options, "powercut.writer=%s" % writer]


def boot_and_cut(guest, disk, fs, trial, plan, timeout=TRIAL_TIMEOUT, write_log=None):
    """Boots the guest on the disk and kills qemu at the planned Cut. The
    console is read to its end after the kill, and judged whole."""
    process = guest.start([disk], writer_arguments(fs, trial.writer), write_log, fs.merge_logged_requests)
    console = bytearray()
    deadline = time.monotonic() + timeout
    started = None
    cut = None
    seen = False
    try:
        while cut is None or time.monotonic() < cut:
            if time.monotonic() >= deadline:
                raise RuntimeError("no cut within %d s" % timeout)
            chunk = read_console(process, min(deadline, cut or deadline) - time.monotonic())
            if chunk is None:
                continue
            now = time.monotonic()
            if not chunk:
                raise RuntimeError("the guest stopped by itself")
            console += chunk
            if started is None and b"@@start" in console:
                started = now
                if plan.delay is not None:
                    cut = started + plan.delay
            if b"@@mount failed" in console:
                raise RuntimeError("the guest could not mount its disk")
            if started is not None and not seen and SUCCESS in console[console.index(b"@@start") :]:
                seen = True
                trial.run_time = now - started
                if write_log:
                    trial.log_size_at_success = os.path.getsize(write_log)
                if plan.delay is None:
                    cut = now + random.uniform(0, plan.window)
            if not seen and WRITER_ENDED.search(console):
                break
        if write_log:
            stop_guest(write_log)
        process.send_signal(signal.SIGKILL)
        trial.cut_at = time.monotonic() - started
        console += drain_console(process)
    finally:
        stop(process)
    console_verdict(trial, bytes(console))
    return bytes(console)


def run_trial(bench, trial, plan):
    fs = FILE_SYSTEMS[trial.fs]
    scratch = tempfile.mkdtemp(prefix="trial-%s-" % trial.fs, dir=bench.work)
    disk = os.path.join(scratch, "disk.raw")
    try:
        copy_disk(bench.prepared[trial.fs], disk)
        console = boot_and_cut(bench.guest, disk, fs, trial, plan)
        judge_read_back(trial, fs, read_back(bench.guest, fs, disk, scratch), bench.image, bench.previous)
        keep = kept_folder(bench.work) if trial.failures else None
        if keep:
            base = os.path.join(keep, os.path.basename(scratch))
            os.rename(disk, base + ".raw")
            with open(base + ".console", "wb") as out:
                out.write(console)
    except Exception as error:  # a trial that gave no outcome fails the run
        trial.outcome = Outcome.BROKEN
        trial.failures = ("trial broken: %s" % error,)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return trial


def log_trial(trial):
    verdict = "FLAGGED" if trial.failures else "ok"
    late = " (success line seen)" if trial.success_seen and trial.moment != Moment.AFTER_SUCCESS else ""
    log(
        "  %-5s %-11s %-14s %-13s cut %6.3f s%s: %-8s %s%s"
        % (
            trial.kernel,
            trial.fs,
            trial.writer,
            trial.moment.value,
            trial.cut_at,
            late,
            trial.outcome.value,
            verdict,
            (" - " + "; ".join(trial.failures)) if trial.failures else "",
        )
    )


def run_phase(planned, bench):
    """Runs (trial, Cut) pairs in parallel."""
    done = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=bench.jobs) as pool:
        futures = [pool.submit(run_trial, bench, trial, plan) for trial, plan in planned]
        for future in concurrent.futures.as_completed(futures):
            done.append(future.result())
            log_trial(done[-1])
    return done
