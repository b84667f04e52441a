#!/usr/bin/env python3
"""Mutants of the tool that the end-to-end cases must catch: each is the
source with one deliberate fault, built on its own, and the run fails unless
the named case fails against it.

    mutants.py SOURCE-FOLDER WORK-FOLDER
"""

import dataclasses
import os
import shutil
import subprocess
import sys


@dataclasses.dataclass(frozen=True)
class Mutant:
    name: str
    source: str
    original: str
    fault: str
    # The case that must fail: the test script, and its class.method.
    script: str
    case: str


LINUX_HOST = "source/host_files_linux.cpp"
MUTANTS = [
    Mutant(
        "no lease: writers are never kept out",
        LINUX_HOST,
        "        if (takeReadLease(input)) {",
        "        if (false) {",
        "test_input_snapshot.py",
        "Rewritten.test_package_held_open_by_an_idle_writer",
    ),
    Mutant(
        "a settle wait that accepts at once",
        LINUX_HOST,
        "    return aheadNs <= -stepNs || aheadNs >= std::max(stepNs, tickNs);",
        "    return true;",
        "test_input_snapshot.py",
        "Rewritten.test_future_dated_patcher_on_coarse_file_systems",
    ),
    Mutant(
        "a settle wait decided by the later of both times, one of which a user can set",
        LINUX_HOST,
        "    changed = timespec{static_cast<time_t>(status.stx_ctime.tv_sec), status.stx_ctime.tv_nsec};",
        "    changed = status.stx_mtime.tv_sec > status.stx_ctime.tv_sec\n"
        "                  ? timespec{static_cast<time_t>(status.stx_mtime.tv_sec), status.stx_mtime.tv_nsec}\n"
        "                  : timespec{static_cast<time_t>(status.stx_ctime.tv_sec), status.stx_ctime.tv_nsec};",
        "test_input_snapshot.py",
        "Rewritten.test_future_dated_patcher_on_coarse_file_systems",
    ),
    Mutant(
        "a settle wait blind to file systems that stamp in coarse steps",
        LINUX_HOST,
        "    if (changed.tv_nsec == 0) {\n        return twoSecondsNs;\n    }",
        "",
        "test_input_snapshot.py",
        "Rewritten.test_future_dated_patcher_on_coarse_file_systems",
    ),
    Mutant(
        "SIGPIPE left to end the run",
        LINUX_HOST,
        "    sigaction(SIGPIPE, &ignore, nullptr);",
        "",
        "test_durability.py",
        "CommitPoint.test_reader_that_leaves_early",
    ),
    Mutant(
        "signals 32 and 33 re-raised by the C library, which refuses them",
        LINUX_HOST,
        "    kill(getpid(), signalNumber);",
        "    raise(signalNumber);",
        "test_durability.py",
        "Interrupted.test_signals_leave_the_folder_as_it_was",
    ),
    Mutant(
        "the commit's signals blocked through the C library, which leaves 32 and 33 out",
        LINUX_HOST,
        "    blockSignals(everySignal);\n    if (!linkInUnderTemporaryName(image, path)",
        "    sigset_t all;\n    sigfillset(&all);\n    sigprocmask(SIG_BLOCK, &all, nullptr);\n"
        "    if (!linkInUnderTemporaryName(image, path)",
        "test_commit_window.py",
        "CommitWindow.test_signal_during_the_move_comes_too_late",
    ),
    Mutant(
        "the folder opened after the move",
        LINUX_HOST,
        "    if (!openFolder(path, folder)) {\n        return CommitOutcome::notPlaced;\n    }",
        "",
        "test_commit_window.py",
        "CommitWindow.test_no_descriptor_left_for_the_folder",
    ),
]


def build(source_folder, folder, mutant):
    """A copy of the source with the fault in it, built; answers the tool."""
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(source_folder, folder, ignore=shutil.ignore_patterns("build", ".git"))
    path = os.path.join(folder, mutant.source)
    with open(path) as file:
        text = file.read()
    if text.count(mutant.original) != 1:
        sys.exit("%s: the line to change is not in %s once" % (mutant.name, mutant.source))
    with open(path, "w") as file:
        file.write(text.replace(mutant.original, mutant.fault))
    build_folder = os.path.join(folder, "build")
    subprocess.run(["cmake", "-S", folder, "-B", build_folder, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
                    "-DBRINDLECAST_UNIT_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_folder, "--target", "brindlecast"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build_folder, "brindlecast")


def main():
    source_folder, work = sys.argv[1:]
    survivors = []
    for number, mutant in enumerate(MUTANTS):
        tool = build(source_folder, os.path.join(work, "mutant-%d" % number), mutant)
        script = os.path.join(source_folder, "tests", "e2e", mutant.script)
        run = subprocess.run([sys.executable, script, mutant.case, "--", tool], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        if run.returncode != 0:
            outcome = "caught"
        elif "skipped=" in run.stderr:
            # A case that cannot run here (it needs root) proves nothing.
            outcome = "not checked: %s is skipped here" % mutant.case
        else:
            outcome = "NOT CAUGHT by " + mutant.case
            survivors.append(mutant.name)
        print("%s: %s" % (mutant.name, outcome), flush=True)
    sys.exit(1 if survivors else 0)


if __name__ == "__main__":
    main()
