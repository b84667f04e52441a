"""The verdict on what a power cut left: the promise judged, the checkers'
output read by path, and the crash states that a logged run allows.

Nothing here runs a guest or touches a disk, so that all of it can be tested
on recorded checker outputs and synthetic write logs (test_verdict.py).
"""

import collections
import dataclasses
import enum
import hashlib
import itertools
import re
import struct

SUCCESS = b"BIOSRom.bin successfully created."
TEMPORARY = re.compile(r"BIOSRom\.bin\.\d+-\d+\.tmp")
# Names of the disk that are no writer's doing.
EXPECTED_NAMES = ("BIOSRom.bin", "tempdir", "lost+found")
# NTFS's own files show on a host mount only with a leading "$".
SYSTEM_NAME = re.compile(r"\$")



class Moment(enum.Enum):
    """When the power went, or that the state was replayed from a log."""

    AFTER_SUCCESS = "after success"
    DURING_RUN = "during run"
    REPLAYED = "replayed"


class Outcome(enum.Enum):
    """What BIOSRom.bin was found to be, or why there is no such finding."""

    NEW = "new"
    PREVIOUS = "previous"
    MISSING = "missing"
    OTHER = "other"
    NO_SUCCESS = "no success"  # a logged run that ended without its success line
    BROKEN = "broken"  # the trial gave no outcome


def no_success_line(status):
    return "the writer ended with status %s and no success line" % status


# ---- what BIOSRom.bin holds ----


@dataclasses.dataclass(frozen=True)
class Content:
    """A file as read back: its hash and size, or unreadable. MD5, which
    busybox computes fastest in the guest, tells a mix of images apart."""

    digest: str
    size: int
    all_zero: bool = False

    @classmethod
    def of(cls, data):
        return cls(hashlib.md5(data).hexdigest(), len(data), data.count(0) == len(data))


UNREADABLE = Content("", -1)


def described(content, image, previous):
    """The Outcome, and for OTHER what it is."""
    if content is None:
        return Outcome.MISSING, ""
    if content == UNREADABLE:
        return Outcome.OTHER, "unreadable"
    if content.digest == image.digest:
        return Outcome.NEW, ""
    if content.digest == previous.digest:
        return Outcome.PREVIOUS, ""
    if content.size == 0:
        return Outcome.OTHER, "empty"
    return Outcome.OTHER, "%d bytes%s" % (content.size, ", all zero" if content.all_zero else "")


# ---- the checkers' output ----

# Lines that say nothing is wrong beyond an unclean unmount.
BENIGN = tuple(
    re.compile(pattern)
    for pattern in (
        r"fsck\.fat \d",
        r"There are differences between boot sector and its backup\.",
        r"Dirty bit is set\. Fs was not properly unmounted",
        r"Leaving filesystem unchanged\.",
        r".+: \d+ files, \d+/\d+ clusters",
        r"exfatprogs version",
        r".+: clean\. directories \d+, files \d+",
        r".+: corrupted\. directories \d+, files \d+",
        r".+: files corrupted \d+, files fixed \d+",
        r"Info: ",
        r"\[FSCK\] ",
        r"Done: ",
        r"Mounting volume\.\.\. OK",
        r"Processing of \$MFT and \$MFTMirr completed successfully\.",
        r"Checking the alternate boot sector\.\.\. OK",
        r"NTFS volume version is",
        r"NTFS partition .+ was processed successfully\.",
        r"Processing \$MFT and \$MFTMirr\.\.\.",
        r"Going to un-mark the bad clusters",
        r"No bad clusters",
        r"Going to empty the journal",
        r"Checking the \$Boot",
        r"Schedule chkdsk for NTFS consistency check at Windows boot time\.\.\. OK",
        r"Resetting dirty bit\.\.\.",
        r"Going to reset",
    )
)
# On FAT32 the dirty bit is byte 65 of the boot sector, so its backup
# differs there and only there.
BOOT_BACKUP = re.compile(r"This is mostly harmless\. Differences: \(offset:original/backup\)")
BOOT_BACKUP_NOTES = re.compile(r"\s*((65:01/00\s*)+|Not automatically fixing this\.)")
# Complaints whose repair loses nothing a user wrote: the fields are what the
# table's column of repairs counts.
REPAIRED = (
    (re.compile(r"Free cluster summary wrong"), "stale free-cluster hint"),
    (re.compile(r"FATs differ but appear to be intact"), "FAT copies differ"),
    (re.compile(r"Reclaimed \d+ unused clusters"), "clusters of no file"),
    (re.compile(r"Checking for leaked clusters"), None),
    (re.compile(r"Leaked cluster"), "clusters of no file"),
)
# "/name" alone on a line, with its complaints indented below (fsck.fat), or
# "ERROR: /name: complaint" (fsck.exfat).
FAT_PATH = re.compile(r"(/[^:]+)$")
EXFAT_PATH = re.compile(r"ERROR: (/[^:]+): ")


@dataclasses.dataclass
class Checked:
    """What a checker said, sorted: complaints that fail a run, damage of a
    left-over temporary, and repairs that lose nothing."""

    failures: list = dataclasses.field(default_factory=list)
    temporary_damage: list = dataclasses.field(default_factory=list)
    repairs: list = dataclasses.field(default_factory=list)


def blocks(lines):
    """Each unindented line with the indented lines below it."""
    grouped = []
    for line in lines:
        if not line.strip():
            continue
        if line[:1].isspace() and grouped:
            grouped[-1].append(line)
        else:
            grouped.append([line])
    return grouped


def classify(lines, temporaries):
    """Sorts a checker's lines. A complaint counts as a left-over temporary's
    damage only when it names that temporary's own path."""
    excused = {"/" + name for name in temporaries}
    checked = Checked()
    for block in blocks(lines):
        head = block[0]
        text = " | ".join(line.strip() for line in block)
        path = FAT_PATH.match(head) or EXFAT_PATH.match(head)
        if path:
            (checked.temporary_damage if path.group(1) in excused else checked.failures).append(text)
        elif BOOT_BACKUP.match(head):
            if not all(BOOT_BACKUP_NOTES.fullmatch(line) for line in block[1:]):
                checked.failures.append(text)
        elif any(pattern.match(head) for pattern in BENIGN):
            continue
        else:
            repair = next((kind for pattern, kind in REPAIRED if pattern.match(head)), False)
            if repair is False:
                checked.failures.append(text)
            elif repair:
                checked.repairs.append(repair)
    return checked


# ---- the judging ----


@dataclasses.dataclass
class Trial:
    fs: str
    writer: str
    moment: Moment
    kernel: str = ""
    outcome: Outcome = None
    success_seen: bool = False
    exit_status: int = None  # the writer's, when the console shows it
    cut_at: float = 0.0  # seconds after the writer started
    run_time: float = 0.0  # seconds from the writer's start to its success line
    temporaries: int = 0
    stray_names: tuple = ()
    complaints: tuple = ()
    temporary_damage: tuple = ()
    repairs: tuple = ()
    log_size_at_success: int = 0
    failures: tuple = ()
    note: str = ""


def console_verdict(trial, console):
    """What the console says, read to its end: whether the success line came
    and with what status the writer ended."""
    start = console.find(b"@@start")
    run = console[start:] if start >= 0 else b""
    trial.success_seen = SUCCESS in run
    status = re.search(rb"@@status (\d+)", run)
    trial.exit_status = int(status.group(1)) if status else None


def judge(trial, unnamed_files, content, names, checked, image, previous):
    """The promise, for one state of the disk. unnamed_files: the file system
    lets the tool make its file with no name, so none may stay behind."""
    trial.outcome, note = described(content, image, previous)
    trial.note = ", ".join(part for part in (trial.note, note) if part)
    others = [name for name in names if name not in EXPECTED_NAMES and not SYSTEM_NAME.match(name)]
    temporaries = [name for name in others if TEMPORARY.fullmatch(name)]
    trial.temporaries = len(temporaries)
    excusable = () if unnamed_files or trial.success_seen else temporaries
    trial.stray_names = tuple(name for name in others if name not in excusable)
    trial.complaints = tuple(checked.failures)
    trial.temporary_damage = tuple(checked.temporary_damage)
    trial.repairs = tuple(checked.repairs)
    what = trial.outcome.value + (" (%s)" % trial.note if trial.note else "")
    failures = []
    if trial.success_seen and trial.outcome != Outcome.NEW:
        failures.append("after the success line BIOSRom.bin is %s, not the new image" % what)
    elif trial.outcome not in (Outcome.NEW, Outcome.PREVIOUS):
        failures.append("BIOSRom.bin is %s" % what)
    if trial.exit_status is not None and not trial.success_seen:
        failures.append(no_success_line(trial.exit_status))
    if trial.stray_names:
        failures.append("left in the folder: %s" % ", ".join(trial.stray_names))
    if trial.complaints:
        failures.append("checker: %s" % " || ".join(trial.complaints))
    trial.failures = tuple(failures)


def judge_read_back(trial, fs, found, image, previous):
    """The promise, for a disk as disks.py read it back (a ReadBack)."""
    temporaries = [name for name in found.names if TEMPORARY.fullmatch(name)]
    checked = classify(found.checker, temporaries)
    checked.repairs[:0] = found.repairs
    judge(trial, fs.unnamed_files, found.content, found.names, checked, image, previous)


# ---- the write log ----

LOG_SECTOR = 512
LOG_MAGIC = 0x6A736677736872
LOG_FLUSH, LOG_FUA, LOG_DISCARD, LOG_MARK = 1, 2, 4, 8


@dataclasses.dataclass(frozen=True)
class LoggedWrite:
    offset: int
    data: bytes
    flags: int
    log_end: int  # where the entry ends in the log


def parse_write_log(log, disk_size):
    """The entries of qemu's blklogwrites log (the dm-log-writes layout): a
    super block, then for each request a header sector and its data. A cut
    leaves the count in the super block stale and the last entry short, so
    entries are read up to the first one that does not fit. A disk that
    got no write before the cut may leave no super block at all."""
    if len(log) < LOG_SECTOR:
        return []
    magic, _version, _count, sector_size = struct.unpack_from("<QQQI", log, 0)
    # qemu writes the super block at the first flush; before it, zeros.
    if (magic, sector_size) not in ((LOG_MAGIC, LOG_SECTOR), (0, 0)):
        raise ValueError("not a write log")
    sector_size = LOG_SECTOR
    entries = []
    position = sector_size
    while position + sector_size <= len(log):
        sector, sectors, flags, _ = struct.unpack_from("<QQQQ", log, position)
        # A discard's entry is its header alone.
        end = position + sector_size * (1 if flags & LOG_DISCARD else 1 + sectors)
        if flags & ~(LOG_FLUSH | LOG_FUA | LOG_DISCARD | LOG_MARK) or end > len(log):
            break
        if flags == 0 and sectors == 0:
            break
        if (sector + sectors) * sector_size > disk_size:
            break
        data = b"" if flags & LOG_DISCARD else log[position + sector_size : end]
        entries.append(LoggedWrite(sector * sector_size, data, flags, end))
        position = end
    return entries


def sectors_written_twice(entries):
    """Sectors that more than one logged write covers. Two such writes may be
    in flight at once, and then the disk can end with either one."""
    counts = collections.Counter()
    for entry in entries:
        first = entry.offset // LOG_SECTOR
        counts.update(range(first, first + len(entry.data) // LOG_SECTOR))
    return {sector for sector, count in counts.items() if count > 1}


# ---- the crash states ----

# Between two flushes, every subset of the writes is tried when there are at
# most this many.
EXHAUSTIVE_WRITES = 10


@dataclasses.dataclass(frozen=True)
class CrashState:
    name: str
    kept: tuple  # indices of the log's entries that reached the device
    last_flush: int  # index of the last flush among them, -1 for none


def with_fua_kept(pending, kept, entries):
    """The subset as a device may hold it: a write completed with FUA before
    a write that is kept stays too."""
    if not kept:
        return ()
    last = max(kept)
    return tuple(i for i in pending if i in kept or (i < last and entries[i].flags & LOG_FUA))


def interval_subsets(pending, random_subsets, generator, subset_cap=None):
    """(kind, subset) for the writes between two flushes: the systematic
    ones (each prefix, each prefix less one write, each write alone), then
    every other subset where there are few writes, at most subset_cap of
    them drawn at random when it is given, else random ones."""
    yield "prefix", ()
    for length in range(1, len(pending) + 1):
        prefix = pending[:length]
        yield "prefix", prefix
        for left_out in prefix[:-1]:
            yield "prefix less one", tuple(i for i in prefix if i != left_out)
    for index in pending:
        yield "alone", (index,)
    if len(pending) <= EXHAUSTIVE_WRITES:
        every = [subset for size in range(2, len(pending)) for subset in itertools.combinations(pending, size)]
        if subset_cap is not None and len(every) > subset_cap:
            every = generator.sample(every, subset_cap)
        for subset in every:
            yield "subset", subset
    else:
        for _ in range(random_subsets):
            cut = generator.randrange(len(pending)) + 1
            yield "random", tuple(i for i in pending[:cut] if generator.random() < 0.5)


def crash_states(entries, random_subsets, generator, subset_cap=None):
    """Sampled states that a disk which reorders unflushed writes may be
    left in, each once: everything up to a flush, plus a subset of the
    writes since. A
    state reached both ways (all the writes before a flush, and the flush)
    is judged as the later one."""
    flushes = [index for index, entry in enumerate(entries) if entry.flags & LOG_FLUSH]
    bounds = [-1] + flushes + [len(entries)]
    states = {}
    for number, (low, high) in enumerate(zip(bounds, bounds[1:])):
        pending = tuple(range(low + 1, high))
        for kind, subset in interval_subsets(pending, random_subsets, generator, subset_cap):
            kept = tuple(range(low + 1)) + with_fua_kept(pending, set(subset), entries)
            disk = tuple(i for i in kept if entries[i].data)
            if disk in states and states[disk].last_flush >= low:
                continue
            name = "flush %d" % number if not subset else "after flush %d, %s of %d" % (number, kind, len(pending))
            states[disk] = CrashState(name, kept, low)
    return list(states.values())


def committed_flush(entries, log_size_at_success):
    """The last flush logged before the success line showed, -1 for none."""
    done = [i for i, e in enumerate(entries) if e.flags & LOG_FLUSH and e.log_end <= log_size_at_success]
    return done[-1] if done else -1
