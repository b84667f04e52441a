"""The shared-folder test's runs, as both sides of a share follow them, and
the verdict on what the guest said of each.

A mount's runs follow its schedule, one letter a run, which the host passes
to the guest on the kernel's command line as MOUNT:LETTERS: a version's
number for a quiet run, in which that version sits whole in the folder from
before the run until it has ended; "r" for a rewritten run, in which the
image is rewritten with one version and then the other, in pieces,
throughout. Even runs are quiet, with the versions in turn, so that a run
given the one before is seen; odd runs are rewritten.

What each run gave, as the guest says it (guest_runs.sh's report_run):

- "right": a quiet run's status 0 with the version the package held;
- "stale": a quiet run's status 0 with the other version;
- "refused": status 1 with the folder as it was;
- "one version": a rewritten run's status 0 with either version whole;
- "torn": status 0 with an image of neither version;
- "left behind": a run that left its folder other than as it was (a file
  more, or an image on a failure).

A run that said it succeeded and left no image that opens, or a file more,
fails the test on every mount, judged or shown.
"""

import hashlib
import random

from host import MIB
from package import package_of
from runs import judge_runs, table_head, table_row

# The guest's mounts of the share: a 9p cache mode, or a mode and
# "-dropped" for the guest's page cache dropped before each run; or NFS, of
# a version, from the guest's own kernel; or samba's share of a name.
MOUNTS = ("none", "loose", "nfs3", "nfs4.2", "smb-oplocks", "smb-plain")
NFS_MOUNTS = ("nfs3", "nfs4.2")
# Every mount in JUDGED must give only right quiet runs, and rewritten runs
# that gave one version or were refused: the client asks the server for
# every stamp there, and drops the pages it has cached once the file's
# change attribute moves. The others are shown, not judged.
JUDGED = ("none", "mmap") + NFS_MOUNTS
RUNS = 4
REWRITTEN = "r"
IMAGE_BYTES = 8 * MIB
SEEDS = (1207, 1208)
COLUMNS = ("runs", "right", "stale", "refused", "one version", "torn", "left behind")
TABLE_HEAD = table_head(["kernel", "mount", "verdict"], COLUMNS)


def versions():
    """The two packages, which differ in their images alone, and their
    images' digests."""
    images = [random.Random(seed).randbytes(IMAGE_BYTES) for seed in SEEDS]
    return [package_of(image) for image in images], [hashlib.md5(image).hexdigest() for image in images]


def schedule(mounts, runs):
    """Each mount's runs, one letter a run, in the guest's order: the
    versions take turns across the mounts' quiet runs."""
    kinds = {}
    quiet_turn = 0
    for mount in mounts:
        letters = ""
        for number in range(runs):
            if number % 2 == 0:
                letters += str(quiet_turn)
                quiet_turn ^= 1
            else:
                letters += REWRITTEN
        kinds[mount] = letters
    return kinds


def schedule_argument(kinds):
    """The schedule as the guest reads it: MOUNT:LETTERS, comma-separated."""
    return ",".join("%s:%s" % (mount, letters) for mount, letters in kinds.items())


def quiet_version(kinds, mount, number):
    """The version a quiet run holds, or None for a rewritten run or one
    that is in no schedule."""
    letter = kinds.get(mount, "")[number : number + 1]
    return int(letter) if letter.isdigit() else None


def judged(line, kinds, digests):
    """(mount, the column a guest's @@share line counts in, whether that is
    what a judged mount must give)."""
    _, mount, number, status, image, left = line.split(None, 5)
    version = quiet_version(kinds, mount, int(number))
    if status == "1" and image == "none" and left == "clean":
        # Refusing a package that no one wrote during the run is no fault
        # of the folder's, but it is one of the tool's.
        return mount, "refused", version is None
    if status != "0" or left != "clean":
        return mount, "left behind", False
    if image not in digests:
        return mount, "torn", False
    if version is None:
        return mount, "one version", True
    return (mount, "right", True) if image == digests[version] else (mount, "stale", False)


def success_lost(line):
    """Whether a run said that it succeeded and yet left no image that
    opens, or a file more: whatever a mount's caches hide, that is never
    right, so it fails a shown mount too."""
    _, _, _, status, image, left = line.split(None, 5)
    return status == "0" and (image in ("none", "unreadable") or left != "clean")


def judge_other(line):
    """What failed, for a line of the boot's own."""
    return line if line.startswith("@@mount failed") else None


def judge_boot(kernel, version, lines, kinds, digests):
    """(table rows, failures) for one kernel's runs of the mounts in kinds.
    A failure is (the column of a judged run that did not hold, or None
    where the trial itself went wrong, and what to say of it)."""

    def judge_run(line):
        mount, column, held = judged(line, kinds, digests)
        failure = None
        if (mount in JUDGED and not held) or success_lost(line):
            kind = "rewritten" if quiet_version(kinds, mount, int(line.split()[2])) is None else "quiet"
            failure = "%s, a %s run: %s" % (label(mount), kind, column)
        return mount, [column], failure

    counts, failures = judge_runs(version, lines, "@@share ", judge_run, judge_other)
    rows = []
    for mount, letters in kinds.items():
        row = counts[mount]
        if row["runs"] < len(letters):
            failures.append((None, "Linux %s, %s: %d of %d runs reported" % (version, label(mount), row["runs"],
                                                                            len(letters))))
        rows.append(table_row([kernel, label(mount), "judged" if mount in JUDGED else "shown"], row, COLUMNS))
    return rows, failures


def label(mount):
    return mount if mount in NFS_MOUNTS or mount.startswith("smb-") else "9p cache=" + mount
