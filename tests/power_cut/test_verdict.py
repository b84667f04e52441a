"""The verdict's own tests: recorded checker outputs, synthetic consoles and
write logs. They run without a guest or root."""

import os
import random
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from replay import capped  # noqa: E402

from verdict import (  # noqa: E402
    LOG_DISCARD,
    LOG_FLUSH,
    LOG_FUA,
    LOG_MAGIC,
    LOG_SECTOR,
    SUCCESS,
    UNREADABLE,
    Checked,
    Content,
    LoggedWrite,
    Moment,
    Outcome,
    Trial,
    classify,
    committed_flush,
    console_verdict,
    crash_states,
    judge,
    parse_write_log,
    sectors_written_twice,
)

OUTPUTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "checker_outputs")
TEMPORARY = "BIOSRom.bin.96-0.tmp"


def recorded(name):
    with open(os.path.join(OUTPUTS, name)) as file:
        return file.read().splitlines()


class CheckerOutputs(unittest.TestCase):
    def test_recorded_outputs_sorted_by_path(self):
        cases = (
            # file, left-over temporaries, failures, temporary damage, repairs
            ("fat32-image-lost.txt", [], 2, 0, {"FAT copies differ", "stale free-cluster hint"}),
            (
                "fat32-repaired-without-loss.txt",
                [],
                0,
                0,
                {"FAT copies differ", "clusters of no file", "stale free-cluster hint"},
            ),
            ("fat32-temporary-cut-short.txt", [TEMPORARY], 0, 2, {"FAT copies differ", "stale free-cluster hint"}),
            # Damage excused only for the temporary the folder holds.
            ("fat32-temporary-cut-short.txt", [], 2, 0, {"FAT copies differ", "stale free-cluster hint"}),
            ("fat32-temporary-cut-short.txt", ["BIOSRom.bin.95-0.tmp"], 2, 0, None),
            ("exfat-temporary-cluster-free.txt", ["BIOSRom.bin.94-0.tmp"], 0, 1, set()),
            ("exfat-temporary-cluster-free.txt", [], 1, 0, set()),
        )
        for name, temporaries, failures, damage, repairs in cases:
            with self.subTest(name=name, temporaries=temporaries):
                checked = classify(recorded(name), temporaries)
                self.assertEqual(len(checked.failures), failures, checked.failures)
                self.assertEqual(len(checked.temporary_damage), damage, checked.temporary_damage)
                if repairs is not None:
                    self.assertEqual(set(checked.repairs), repairs)

    def test_damage_of_the_image_itself_fails_on_exfat(self):
        lines = [
            line.replace("/BIOSRom.bin.94-0.tmp", "/BIOSRom.bin") for line in recorded("exfat-temporary-cluster-free.txt")
        ]
        checked = classify(lines, ["BIOSRom.bin.94-0.tmp"])
        self.assertEqual(len(checked.failures), 1)
        self.assertIn("/BIOSRom.bin: cluster", checked.failures[0])

    def test_anything_unknown_fails(self):
        cases = (
            # A boot sector that differs from its backup beyond the dirty bit.
            [
                "This is mostly harmless. Differences: (offset:original/backup)",
                "  65:01/00",
                "  71:12/34",
            ],
            ["Orphaned long file name part \"BIOSRom.bin.96-0.tmp\""],
            ["e2fsck exited with status 4", "Inode 12 has zero dtime."],
            ["guest: mount failed: mount: mounting /dev/vda on /mnt failed: Invalid argument"],
        )
        for lines in cases:
            with self.subTest(lines=lines):
                self.assertTrue(classify(lines, [TEMPORARY]).failures)


IMAGE = Content.of(b"new image")
PREVIOUS = Content.of(b"previous")
NOTHING = Checked()


def judged(
    content, names=("BIOSRom.bin", "tempdir"), success_seen=False, unnamed_files=False, checked=NOTHING, exit_status=None
):
    trial = Trial("fat32", "tool", Moment.DURING_RUN, success_seen=success_seen, exit_status=exit_status)
    judge(trial, unnamed_files, content, list(names), checked, IMAGE, PREVIOUS)
    return trial


class Judging(unittest.TestCase):
    def test_outcomes(self):
        with_temporary = ("BIOSRom.bin", "tempdir", TEMPORARY)
        cases = (
            # what the trial saw, whether it holds
            (dict(content=IMAGE, success_seen=True), Outcome.NEW, True),
            (dict(content=PREVIOUS, success_seen=True), Outcome.PREVIOUS, False),
            (dict(content=PREVIOUS), Outcome.PREVIOUS, True),
            (dict(content=IMAGE), Outcome.NEW, True),
            (dict(content=None, names=("tempdir",)), Outcome.MISSING, False),
            (dict(content=UNREADABLE), Outcome.OTHER, False),
            (dict(content=Content.of(b"")), Outcome.OTHER, False),
            (dict(content=Content.of(b"new imag")), Outcome.OTHER, False),
            (dict(content=PREVIOUS, names=with_temporary), Outcome.PREVIOUS, True),
            (dict(content=IMAGE, names=with_temporary, success_seen=True), Outcome.NEW, False),
            (dict(content=PREVIOUS, names=with_temporary, unnamed_files=True), Outcome.PREVIOUS, False),
            (dict(content=PREVIOUS, names=("BIOSRom.bin", "tempdir", "BIOSRom.bin.new")), Outcome.PREVIOUS, False),
            (dict(content=PREVIOUS, names=("BIOSRom.bin", "tempdir", "$MFT", "lost+found")), Outcome.PREVIOUS, True),
            (dict(content=PREVIOUS, exit_status=1), Outcome.PREVIOUS, False),
            (dict(content=PREVIOUS, exit_status=0), Outcome.PREVIOUS, False),
            (dict(content=PREVIOUS, checked=Checked(failures=["/BIOSRom.bin | Contains a free cluster"])), Outcome.PREVIOUS, False),
            (dict(content=PREVIOUS, checked=Checked(repairs=["FAT copies differ"])), Outcome.PREVIOUS, True),
            (dict(content=PREVIOUS, names=with_temporary, checked=Checked(temporary_damage=["cut short"])), Outcome.PREVIOUS, True),
        )
        for arguments, outcome, holds in cases:
            with self.subTest(**{k: v for k, v in arguments.items() if k != "content"}, outcome=outcome):
                trial = judged(**arguments)
                self.assertEqual(trial.outcome, outcome)
                self.assertEqual(not trial.failures, holds, trial.failures)


class Console(unittest.TestCase):
    def test_read_whole(self):
        cases = (
            (b"boot\n@@start\n" + SUCCESS + b"\n", True, None),
            (b"boot\n@@start\n" + SUCCESS + b"\n@@status 0\n", True, 0),
            (b"boot\n@@start\n@@status 1\n", False, 1),
            # A success line before the writer started is nobody's.
            (SUCCESS + b"\n@@start\n", False, None),
        )
        for console, success_seen, status in cases:
            with self.subTest(console=console):
                trial = Trial("fat32", "tool", Moment.DURING_RUN)
                console_verdict(trial, console)
                self.assertEqual((trial.success_seen, trial.exit_status), (success_seen, status))


def write_log(requests, cut_short=0):
    """A blklogwrites log of (sector, data, flags) requests."""
    log = struct.pack("<QQQI", LOG_MAGIC, 1, len(requests), LOG_SECTOR).ljust(LOG_SECTOR, b"\0")
    for sector, data, flags in requests:
        sectors = len(data) // LOG_SECTOR
        if flags & LOG_DISCARD:
            data = b""  # a discard's length, and no data
        log += struct.pack("<QQQQ", sector, sectors, flags, 0).ljust(LOG_SECTOR, b"\0") + data
    return log[: len(log) - cut_short]


class WriteLog(unittest.TestCase):
    def test_parse(self):
        block = b"a" * LOG_SECTOR
        requests = [(8, block * 2, 0), (0, b"", LOG_FLUSH), (16, block, LOG_FUA), (24, block * 4, LOG_DISCARD), (32, block, 0)]
        entries = parse_write_log(write_log(requests), 1 << 20)
        self.assertEqual(
            [(e.offset, len(e.data), e.flags) for e in entries],
            [(4096, 1024, 0), (0, 0, 1), (8192, 512, 2), (12288, 0, 4), (16384, 512, 0)],
        )
        # A cut leaves the last entry short: it is not taken.
        self.assertEqual(len(parse_write_log(write_log(requests, cut_short=1), 1 << 20)), 4)
        # An entry past the disk's end ends the log.
        self.assertEqual(len(parse_write_log(write_log(requests), 8 * LOG_SECTOR)), 0)
        self.assertEqual(parse_write_log(b"", 1 << 20), [])
        # No flush yet, so no super block.
        unflushed = bytes(LOG_SECTOR) + write_log(requests)[LOG_SECTOR:]
        self.assertEqual(len(parse_write_log(unflushed, 1 << 20)), 5)
        with self.assertRaises(ValueError):
            parse_write_log(b"\1" * 1024, 1 << 20)


    def test_sectors_written_twice(self):
        entries = [LoggedWrite(0, b"a" * 2 * LOG_SECTOR, 0, 0), LoggedWrite(LOG_SECTOR, b"b" * 2 * LOG_SECTOR, 0, 0)]
        entries.append(LoggedWrite(8 * LOG_SECTOR, b"", LOG_DISCARD, 0))
        self.assertEqual(sectors_written_twice(entries), {1})


def entries_of(flags):
    """One write per flag word; a flush carries no data."""
    return [
        LoggedWrite(index * LOG_SECTOR, b"" if flag & LOG_FLUSH else b"w", flag, (index + 1) * LOG_SECTOR)
        for index, flag in enumerate(flags)
    ]


class CrashStates(unittest.TestCase):
    def states(self, flags, random_subsets=16):
        entries = entries_of(flags)
        return entries, crash_states(entries, random_subsets, random.Random(7))

    def test_few_writes_between_flushes_give_every_subset(self):
        entries, states = self.states([0, 0, 0, 0, LOG_FLUSH, 0, 0], random_subsets=0)
        kept = {state.kept for state in states}
        self.assertEqual(len(kept), len(states))
        # Every subset of writes 0 to 3, even one such as {0, 3} that no
        # prefix, prefix less one or single write gives; all four is the
        # flush's state.
        between_first = {k for k in kept if 4 not in k}
        self.assertEqual(len(between_first), 15)
        after_flush = {k for k in kept if 4 in k}
        self.assertEqual(len(after_flush), 4)
        self.assertTrue(all(k[:5] == (0, 1, 2, 3, 4) for k in after_flush))

    def test_a_cap_draws_some_of_every_subset(self):
        entries = entries_of([0] * 8)
        capped = crash_states(entries, 16, random.Random(7), subset_cap=10)
        systematic = crash_states(entries, 16, random.Random(7), subset_cap=0)
        self.assertLessEqual(len(capped), len(systematic) + 10)
        self.assertGreater(len(capped), len(systematic))
        self.assertLessEqual({s.kept for s in systematic}, {s.kept for s in capped})

    def test_a_state_cap_keeps_the_flushes_and_the_whole_run(self):
        entries = entries_of([0] * 6 + [LOG_FLUSH] + [0] * 6 + [LOG_FLUSH] + [0] * 3)
        states = crash_states(entries, 16, random.Random(7))
        kept = capped(states, 12, random.Random(7))
        self.assertEqual(len(kept), 12)
        self.assertLessEqual({s.kept for s in states if s.name.startswith("flush ")}, {s.kept for s in kept})
        self.assertIn(max(len(s.kept) for s in states), {len(s.kept) for s in kept})
        self.assertEqual(capped(states, None, random.Random(7)), states)

    def test_a_write_done_with_fua_stays_before_a_kept_write(self):
        _, states = self.states([0, LOG_FUA, 0, 0, LOG_FLUSH])
        for state in states:
            if any(index > 1 for index in state.kept):
                self.assertIn(1, state.kept, state)

    def test_many_writes_give_the_systematic_states_and_capped_random_ones(self):
        count = 14
        _, states = self.states([0] * count, random_subsets=5)
        kept = {state.kept for state in states}
        for length in range(1, count + 1):
            prefix = tuple(range(length))
            self.assertIn(prefix, kept)
            for left_out in prefix[:-1]:
                self.assertIn(tuple(i for i in prefix if i != left_out), kept)
        for index in range(count):
            self.assertIn((index,), kept)
        systematic = 1 + count + count * (count - 1) // 2 + count - 1  # none, prefixes, less one, alone
        self.assertLessEqual(len(states), systematic + 5)
        self.assertGreaterEqual(len(states), systematic)

    def test_a_state_reached_at_a_flush_is_judged_as_the_flush(self):
        entries, states = self.states([0, LOG_FLUSH, 0])
        everything_before = [s for s in states if tuple(i for i in s.kept if entries[i].data) == (0,)]
        self.assertEqual(len(everything_before), 1)
        self.assertEqual(everything_before[0].last_flush, 1)

    def test_the_success_lines_flush(self):
        entries = entries_of([0, LOG_FLUSH, 0, LOG_FLUSH, 0])
        self.assertEqual(committed_flush(entries, entries[3].log_end), 3)
        self.assertEqual(committed_flush(entries, entries[3].log_end - 1), 1)
        self.assertEqual(committed_flush(entries, 0), -1)


if __name__ == "__main__":
    unittest.main()
