"""The replay: one run of a writer with every write and flush its disk got
logged, then crash states of a disk that reorders unflushed writes, each
made from the prepared disk and the log and read back as a cut disk is."""

import concurrent.futures
import os
import random
import shutil
import struct
import tempfile

from cut import AFTER_SUCCESS, boot_and_cut
from disks import DISK_SIZE, DISKS_PER_READ_BACK_BOOT, FILE_SYSTEMS, read_back_in_guest
from host import MIB, copy_disk, kept_folder, log, run
from verdict import (
    LOG_FLUSH,
    LOG_SECTOR,
    Moment,
    Outcome,
    Trial,
    committed_flush,
    crash_states,
    judge_read_back,
    no_success_line,
    parse_write_log,
    sectors_written_twice,
)


def apply_writes(path, entries, kept):
    with open(path, "r+b") as disk:
        for index in kept:
            write = entries[index]
            # A discard may or may not have cleared the blocks: leave them.
            if write.data:
                disk.seek(write.offset)
                disk.write(write.data)


def differing_sectors(first, second):
    """The sectors in which two disks of one size differ."""
    differing = []
    with open(first, "rb") as one, open(second, "rb") as other:
        offset = 0
        while True:
            left, right = one.read(MIB), other.read(MIB)
            if not left and not right:
                return differing
            if left != right:
                for at in range(0, max(len(left), len(right)), LOG_SECTOR):
                    if left[at : at + LOG_SECTOR] != right[at : at + LOG_SECTOR]:
                        differing.append((offset + at) // LOG_SECTOR)
            offset += MIB


# A logged run whose log does not give the disk it left is a fault of the
# logging, not a verdict on the writer: it is run again, this often at most.
LOGGED_RUN_ATTEMPTS = 3


class LogMismatch(RuntimeError):
    """The whole log does not give the disk that the run left."""


def where_the_parse_stopped(logged, entries):
    """What lies where the log's parser stopped short of its end: the header
    it could not take, and whether the rest of the log holds anything."""
    stop = entries[-1].log_end if entries else LOG_SECTOR
    if stop + LOG_SECTOR > len(logged):
        return "the parser read it to its end"
    sector, count, flags = struct.unpack_from("<QQQ", logged, stop)
    rest = "nothing but zeros" if not logged[stop:].strip(b"\0") else "more"
    return "the parser stopped at byte %d on a header of sector %d, %d sectors, flags %#x, after which the log holds %s" % (
        stop,
        sector,
        count,
        flags,
        rest,
    )


def logged_run(guest, prepared, scratch, fs, writer, kernel, keep=None):
    """(the trial of the run, its log's entries), the run cut 0 to 50 ms
    after its success line; the whole log must give the disk that the cut
    left. A log that does not is kept in keep, with its disk, when keep is
    a folder."""
    disk = os.path.join(scratch, "disk.raw")
    write_log = os.path.join(scratch, "writes.log")
    copy_disk(prepared, disk)
    open(write_log, "wb").close()
    record = Trial(fs.name, writer, Moment.REPLAYED, kernel)
    boot_and_cut(guest, disk, fs, record, AFTER_SUCCESS, write_log=write_log)
    with open(write_log, "rb") as file:
        logged = file.read()
    entries = parse_write_log(logged, DISK_SIZE)
    whole = os.path.join(scratch, "whole.raw")
    copy_disk(prepared, whole)
    apply_writes(whole, entries, range(len(entries)))
    if run(["cmp", "-s", whole, disk]).returncode != 0:
        differing = differing_sectors(whole, disk)
        unexplained = [sector for sector in differing if sector not in sectors_written_twice(entries)]
        if unexplained:
            if keep:
                base = tempfile.mkdtemp(prefix="%s-%s-%s-log-" % (kernel, fs.name, writer), dir=keep)
                os.rename(write_log, os.path.join(base, "writes.log"))
                os.rename(disk, os.path.join(base, "disk.raw"))
            raise LogMismatch(
                "replaying the whole log (%d entries in %d of its %d bytes) does not give the disk that the run left,"
                " first in sector %d of %d that differ; %s"
                % (
                    len(entries),
                    entries[-1].log_end if entries else 0,
                    len(logged),
                    unexplained[0],
                    len(differing),
                    where_the_parse_stopped(logged, entries),
                )
            )
        log(
            "  %-5s %-11s %-14s %d sectors written twice at once ended in the other order; replayed in the log's"
            % (kernel, fs.name, writer, len(differing))
        )
    os.unlink(write_log)
    os.unlink(whole)
    os.unlink(disk)
    return record, entries


def logs_not_giving_their_disk(bench, fs_name, runs):
    """How many of runs logged runs of the tool, made at once, left a log that
    does not give their disk: the logging's own rate of failure, with no
    state read back."""

    def one(_):
        scratch = tempfile.mkdtemp(prefix="trial-%s-log-" % fs_name, dir=bench.work)
        try:
            fs = FILE_SYSTEMS[fs_name]
            logged_run(bench.guest, bench.prepared[fs_name], scratch, fs, "tool", bench.guest.kernel, kept_folder(bench.work))
            return False
        except LogMismatch as error:
            log("  %-5s %-11s %s" % (bench.guest.kernel, fs_name, error))
            return True
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    with concurrent.futures.ThreadPoolExecutor(max_workers=bench.jobs) as pool:
        return sum(pool.map(one, range(runs)))


def read_states(bench, fs, scratch, entries, states):
    """A ReadBack, or the error that kept it from being made, per state."""

    def make(number):
        folder = os.path.join(scratch, "state-%d" % number)
        os.mkdir(folder)
        disk = os.path.join(folder, "disk.raw")
        copy_disk(bench.prepared[fs.name], disk)
        apply_writes(disk, entries, states[number].kept)
        return folder, disk

    def read_one(number):
        folder, disk = make(number)
        try:
            return fs.reader(fs, disk, folder)
        except Exception as error:
            return error
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def read_batch(numbers):
        made = [make(number) for number in numbers]
        try:
            return read_back_in_guest(bench.guest, fs, [disk for _, disk in made])
        except Exception as error:
            return [error] * len(numbers)
        finally:
            for folder, _ in made:
                shutil.rmtree(folder, ignore_errors=True)

    with concurrent.futures.ThreadPoolExecutor(max_workers=bench.jobs) as pool:
        if not fs.read_in_guest:
            return list(pool.map(read_one, range(len(states))))
        numbers = list(range(len(states)))
        batches = [numbers[i : i + DISKS_PER_READ_BACK_BOOT] for i in range(0, len(numbers), DISKS_PER_READ_BACK_BOOT)]
        return [found for batch in pool.map(read_batch, batches) for found in batch]


# Flagged states named in the log, per logged run.
STATES_SHOWN = 10


def keep_checker_output(keep, trial, lines):
    handle, path = tempfile.mkstemp(prefix="%s-%s-%s-" % (trial.kernel, trial.fs, trial.writer), suffix=".checker", dir=keep)
    with os.fdopen(handle, "w") as out:
        out.write("# %s: %s\n" % (trial.note, "; ".join(trial.failures) or "held"))
        out.write("\n".join(lines) + "\n")


def capped(states, state_cap, generator):
    """At most state_cap of the states: every one at a flush and the one
    that holds every write, then others drawn at random, in their order;
    all of them without a cap."""
    if state_cap is None or len(states) <= state_cap:
        return states
    longest = max(len(state.kept) for state in states)
    kept = {i for i, state in enumerate(states) if state.name.startswith("flush ") or len(state.kept) == longest}
    others = [i for i in range(len(states)) if i not in kept]
    drawn = generator.sample(others, max(0, state_cap - len(kept)))
    return [states[i] for i in sorted(kept | set(drawn))]


def replay_trial(bench, fs_name, writer, subsets, state_cap=None):
    """One logged run, then its crash states read back. Returns one Trial
    per state; a state that holds the success line's flush, or every write
    the disk got before the cut, is judged as after the success line.
    subsets: (random subsets, cap on every subset) between two flushes."""
    fs = FILE_SYSTEMS[fs_name]
    guest = bench.guest
    scratch = tempfile.mkdtemp(prefix="trial-%s-replay-" % fs_name, dir=bench.work)
    keep = kept_folder(bench.work)
    try:
        for attempt in range(1, LOGGED_RUN_ATTEMPTS + 1):
            try:
                record, entries = logged_run(guest, bench.prepared[fs_name], scratch, fs, writer, guest.kernel, keep)
                break
            except LogMismatch as error:
                if attempt == LOGGED_RUN_ATTEMPTS:
                    raise
                log("  %-5s %-11s %-14s logged run %d of %d not usable, run again: %s"
                    % (guest.kernel, fs_name, writer, attempt, LOGGED_RUN_ATTEMPTS, error))
        if not record.success_seen:
            record.outcome = Outcome.NO_SUCCESS
            record.failures = (no_success_line(record.exit_status),)
            return [record]
        committed = committed_flush(entries, record.log_size_at_success)
        random_subsets, subset_cap = subsets
        generator = random.Random()
        states = capped(crash_states(entries, random_subsets, generator, subset_cap), state_cap, generator)
        found = read_states(bench, fs, scratch, entries, states)
        trials = []
        for state, read in zip(states, found):
            trial = Trial(fs_name, writer, Moment.REPLAYED, guest.kernel, note=state.name)
            trial.success_seen = (committed >= 0 and state.last_flush >= committed) or len(state.kept) == len(entries)
            if isinstance(read, Exception):
                trial.outcome = Outcome.BROKEN
                trial.failures = ("state broken: %s" % read,)
            else:
                judge_read_back(trial, fs, read, bench.image, bench.previous)
                if keep and (trial.failures or trial.repairs or trial.temporary_damage):
                    keep_checker_output(keep, trial, read.checker)
            trials.append(trial)
        log(
            "  %-5s %-11s %-14s logged run: %d writes, %d flushes, %d states, %d flagged"
            % (
                guest.kernel,
                fs_name,
                writer,
                len(entries),
                sum(1 for e in entries if e.flags & LOG_FLUSH),
                len(trials),
                sum(1 for t in trials if t.failures),
            )
        )
        flagged = [trial for trial in trials if trial.failures]
        for trial in flagged[:STATES_SHOWN]:
            log("    %s: %s" % (trial.note, "; ".join(trial.failures)))
        if len(flagged) > STATES_SHOWN:
            log("    and %d more" % (len(flagged) - STATES_SHOWN))
        return trials
    except Exception as error:
        log("  %-5s %-11s %-14s replay broken: %s" % (guest.kernel, fs_name, writer, error))
        failures = ("replay broken: %s" % error,)
        return [Trial(fs_name, writer, Moment.REPLAYED, guest.kernel, outcome=Outcome.BROKEN, failures=failures)]
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
