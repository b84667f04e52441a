#!/usr/bin/env python3
"""Mutants of the tool that the end-to-end cases must catch: each is the
source with one deliberate fault, built on its own. All of a host's mutants
are built at once, in parallel, before their checks; each check runs its
case against its mutant, where it must fail an assertion. The right build
is not run again here: each check comes after the test that runs the case's
whole script against the right build, and runs only once that has passed.
An error proves nothing, and a case that cannot run here (it needs root, or
a tool) leaves the mutant unchecked: the check then ends with SKIPPED, which
CTest reports as skipped.

    mutants.py list HOST
    mutants.py build HOST SOURCE-FOLDER WORK-FOLDER BUILD-TYPE EXECUTABLE [TOOLCHAIN-FILE]
    mutants.py check KEY WORK-FOLDER -- TOOL-COMMAND...

`list` names the mutants of a host (linux, linux-arm32 for the faults of
32-bit Arm alone, or windows), one a line: its key
and the script of its case.
`build` builds each mutant KEY of HOST in WORK-FOLDER/KEY with the given
build type and toolchain, as many at once as this process has cores.
`check` runs the case of mutant KEY with TOOL-COMMAND, its last word (the
right build) replaced by the mutant's executable of the same name.
"""

import concurrent.futures
import dataclasses
import json
import os
import shutil
import subprocess
import sys
import tempfile

# What a check that could not run its case exits with; CTest's
# SKIP_RETURN_CODE for the mutants.
SKIPPED = 77


@dataclasses.dataclass(frozen=True)
class Mutant:
    # A short name for the CTest test, and what is wrong.
    key: str
    name: str
    # The source file, the text to replace, which must appear there once,
    # and what replaces it.
    source: str
    original: str
    fault: str
    # The case that must fail: the test script, and its class.method.
    script: str
    case: str
    # The host whose build has the fault, where the source does not tell.
    built_for: str = ""

    @property
    def host(self):
        if self.built_for:
            return self.built_for
        return "windows" if self.source == WINDOWS_HOST else "linux"


LINUX_HOST = "source/host_output_linux.cpp"
LINUX_FILE_STATUS = "source/file_status_linux.cpp"
LINUX_INPUT = "source/host_input_linux.cpp"
LINUX_POLICY = "source/input_policy_linux.cpp"
WINDOWS_HOST = "source/host_files_windows.cpp"
MUTANTS = [
    Mutant(
        "arm32_status_through_the_c_library",
        "on 32-bit Arm, the file status taken through the C library, which asks statx first",
        LINUX_FILE_STATUS,
        "#if defined(__arm__)\n",
        "#if 0\n",
        "test_extraction.py",
        "StatxRefused.test_refused_statx_gives_the_image_and_a_failed_one_fails",
        built_for="linux-arm32",
    ),
    Mutant(
        "no_lease",
        "no lease: writers are never kept out",
        LINUX_INPUT,
        "        if (takeReadLease(input)) {",
        "        if (false) {",
        "test_package_places.py",
        "ThroughAFuseMount.test_writer_that_opens_once_the_run_has_its_lease",
    ),
    Mutant(
        "lease_let_go_at_once",
        "the lease let go as soon as it is granted",
        LINUX_INPUT,
        "        if (takeReadLease(input)) {",
        "        if (takeReadLease(input) && fcntl(input, F_SETLEASE, F_UNLCK) == 0) {",
        "test_package_places.py",
        "ThroughAFuseMount.test_writer_that_opens_once_the_run_has_its_lease",
    ),
    Mutant(
        "lease_trusted_everywhere",
        "the lease trusted alone on every file system, FUSE and overlays too",
        LINUX_POLICY,
        "    InputPlan plan;\n    switch (kind) {",
        "    InputPlan plan;\n    plan.withLease = WriterGuard::keptOut;\n    switch (kind) {",
        "test_package_places.py",
        "BehindTheMount.test_patch_behind_a_read_only_fuse_mount_on_either_side_of_a_read",
    ),
    Mutant(
        "no_lease_off_local_disks",
        "no lease where the file system is not a local one",
        LINUX_INPUT,
        "    HoldPauses pauses(waits);\n    for (;;) {\n        guard.leaseAskedAtNs = monotonicNowNs();",
        "    HoldPauses pauses(waits);\n    if (plan.withLease != WriterGuard::keptOut) {\n        return guard;\n    }\n"
        "    for (;;) {\n        guard.leaseAskedAtNs = monotonicNowNs();",
        "test_package_places.py",
        "ThroughAFuseMount.test_writer_that_opens_once_the_run_has_its_lease",
    ),
    Mutant(
        "stamps_from_the_cache",
        "the stamps read from the attributes that the file system has cached",
        LINUX_INPUT,
        "AT_EMPTY_PATH | AT_STATX_FORCE_SYNC",
        "AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT",
        "test_package_places.py",
        "BehindTheMount.test_patch_behind_a_read_only_fuse_mount_on_either_side_of_a_read",
    ),
    Mutant(
        "unwritable_media_waited_for",
        "a medium that no one can write taken for one that others may write, and its stamp waited for",
        LINUX_POLICY,
        "    case FileSystemKind::unwritable:\n        plan.withLease = WriterGuard::keptOut;\n"
        "        plan.withoutLease = WriterGuard::nobodyWrites;\n        plan.settle = StampSettle::notAtAll;\n        break;\n",
        "",
        "test_package_places.py",
        "OnAMediumNothingWrites.test_read_without_waiting",
    ),
    Mutant(
        "waits_with_budgets_of_their_own",
        "the input's open and its guard each with a budget of waits of their own",
        "source/package_files.cpp",
        "    const bool loaded = opening == InputOpen::opened && readOpenFile(file, buffer, waits);",
        "    WaitBudget fresh;\n    const bool loaded = opening == InputOpen::opened && readOpenFile(file, buffer, fresh);",
        "test_package_places.py",
        "HeldByAWriteLease.test_waits_for_one_holder_after_another_share_one_budget",
    ),
    Mutant(
        "settle_at_once",
        "a settle wait that accepts at once",
        LINUX_POLICY,
        "    return aheadNs <= -stepNs || aheadNs >= std::max(stepNs, tickNs);",
        "    return true;",
        "test_input_snapshot.py",
        "Rewritten.test_patch_on_either_side_of_a_read_within_one_second",
    ),
    Mutant(
        "settle_by_later_time",
        "a settle wait decided by the later of both times, one of which a user can set",
        LINUX_INPUT,
        "    changed = timeOf(status.stx_ctime);",
        "    changed = timeOf(status.stx_mtime.tv_sec > status.stx_ctime.tv_sec ? status.stx_mtime : status.stx_ctime);",
        "test_input_snapshot.py",
        "Rewritten.test_patch_on_either_side_of_a_read_within_one_second",
    ),
    Mutant(
        "settle_blind_to_coarse_steps",
        "a settle wait blind to file systems that stamp in coarse steps",
        LINUX_POLICY,
        "    if (changed.tv_nsec == 0) {\n        return twoSecondsNs;\n    }",
        "",
        "test_input_snapshot.py",
        "Rewritten.test_patch_on_either_side_of_a_read_within_one_second",
    ),
    Mutant(
        "stamp_seen_before_its_answer",
        "a stamp counted as seen from before its answer came, so that a slow answer settles it",
        LINUX_INPUT,
        "    std::int64_t seenAtNs = 0;\n    for (bool first = true;; first = false) {\n        timespec changed = {};\n"
        "        if (!readStamp(input, stamp, changed)) {\n            return false;\n        }\n"
        "        if (first || stamp != seen) {",
        "    std::int64_t seenAtNs = monotonicNowNs();\n    for (bool first = true;; first = false) {\n"
        "        timespec changed = {};\n        if (!readStamp(input, stamp, changed)) {\n"
        "            return false;\n        }\n        if (!first && stamp != seen) {",
        "test_input_waits.py",
        "AnswersThatComeLate.test_stamp_settles_a_step_after_its_answer",
    ),
    Mutant(
        "budget_counts_only_sleeps",
        "the budget of the input's waits counting only its sleeps, not the stamps asked between them",
        "source/host_files_shared.cpp",
        "    const std::int64_t nowNs = monotonicNowNs();\n    if (!started_) {\n        started_ = true;\n"
        "        endNs_ = nowNs + budgetNs;\n    }\n"
        "    const std::int64_t leftNs = endNs_ - nowNs;\n",
        "    if (!started_) {\n        started_ = true;\n        endNs_ = budgetNs;\n    }\n"
        "    const std::int64_t leftNs = endNs_;\n    endNs_ -= std::min(nanoseconds, leftNs);\n",
        "test_input_waits.py",
        "AnswersThatComeLate.test_stamps_asked_between_the_sleeps_count_against_the_budget",
    ),
    Mutant(
        "no_lease_where_nobody_writes",
        "no lease where the file system cannot be written, as if root could not remount it meanwhile",
        LINUX_INPUT,
        "    HoldPauses pauses(waits);\n    for (;;) {\n        guard.leaseAskedAtNs = monotonicNowNs();",
        "    HoldPauses pauses(waits);\n    if (plan.withoutLease == WriterGuard::nobodyWrites) {\n        return guard;\n    }\n"
        "    for (;;) {\n        guard.leaseAskedAtNs = monotonicNowNs();",
        "test_input_snapshot.py",
        "RemountedMedium.test_writer_after_a_remount_is_kept_out",
    ),
    Mutant(
        "no_search_for_writers",
        "no search for the writers on this machine where a local file system grants no lease",
        LINUX_POLICY,
        "        plan.searchForWriters = true;\n",
        "",
        "test_input_snapshot.py",
        "NoLease.test_writer_on_this_machine_is_waited_for",
    ),
    Mutant(
        "shared_mappings_not_searched",
        "a shared writable mapping of the package, with no descriptor left, not taken for a writer",
        LINUX_INPUT,
        "            mapsFileForWriting(process->path(), own.device, own.inode)) {",
        "            false) {",
        "test_input_snapshot.py",
        "NoLease.test_writer_on_this_machine_is_waited_for",
    ),
    Mutant(
        "statx_refusal_fails_the_read",
        "a statx that the kernel or a container refuses taken as a failed read, with no fstat in its place",
        LINUX_INPUT,
        "        if (fresh != FreshStamp::refused) {",
        "        if (true) {",
        "test_extraction.py",
        "StatxRefused.test_refused_statx_gives_the_image_and_a_failed_one_fails",
    ),
    Mutant(
        "faults_not_handled",
        "faults left to their default action, which leaves a named temporary",
        LINUX_HOST,
        "    return maskOf(interruptingSignals) | maskOf(faultSignals) | realTimeSignals;",
        "    return maskOf(interruptingSignals) | realTimeSignals;",
        "test_new_file.py",
        "FatFileSystem.test_processor_fault_removes_the_temporary",
    ),
    Mutant(
        "sigpipe_ends_the_run",
        "SIGPIPE left to end the run",
        LINUX_HOST,
        "    sigaction(SIGPIPE, &ignore, nullptr);",
        "",
        "test_interrupts.py",
        "CommitPoint.test_reader_that_leaves_early",
    ),
    Mutant(
        "reraised_by_raise",
        "signals 32 and 33 re-raised by the C library, which refuses them",
        LINUX_HOST,
        "    kill(getpid(), signalNumber);",
        "    raise(signalNumber);",
        "test_interrupts.py",
        "Interrupted.test_signals_leave_the_folder_as_it_was",
    ),
    Mutant(
        "commit_blocked_by_the_c_library",
        "the commit's signals blocked through the C library, which leaves 32 and 33 out",
        LINUX_HOST,
        "    blockSignals(everySignal);\n    if (!linkInUnderTemporaryName(image, path)",
        "    sigset_t all;\n    sigfillset(&all);\n    sigprocmask(SIG_BLOCK, &all, nullptr);\n"
        "    if (!linkInUnderTemporaryName(image, path)",
        "test_commit_window.py",
        "CommitWindow.test_signal_during_the_move_comes_too_late",
    ),
    Mutant(
        "unsupported_sync_taken_before_the_move",
        "an image sync that the file system does not offer taken as done, before the move",
        LINUX_HOST,
        "    if (fdatasync(static_cast<int>(image.file)) != 0 || !readsBackFromDevice(image, written)) {",
        "    if ((fdatasync(static_cast<int>(image.file)) != 0 && !isUnsupportedSync(errno)) ||\n"
        "        !readsBackFromDevice(image, written)) {",
        "test_commit_window.py",
        "CommitWindow.test_image_sync_that_the_file_system_does_not_offer",
    ),
    Mutant(
        "unsupported_sync_taken_after_the_move",
        "an image sync that the file system does not offer taken as done, after the move",
        LINUX_HOST,
        "    const bool fileSynced = fsync(static_cast<int>(image.file)) == 0;",
        "    const bool fileSynced = fsync(static_cast<int>(image.file)) == 0 || isUnsupportedSync(errno);",
        "test_commit_window.py",
        "CommitWindow.test_image_sync_after_the_move_fails",
    ),
    Mutant(
        "folder_opened_after_the_move",
        "the folder opened after the move",
        LINUX_HOST,
        "    if (!openFolder(path, folder)) {\n        return CommitOutcome::notPlaced;\n    }",
        "",
        "test_commit_window.py",
        "CommitWindow.test_no_descriptor_left_for_the_folder",
    ),
    Mutant(
        "no_read_back",
        "the image never read back: the sync taken for proof that the device holds it",
        LINUX_HOST,
        "    if (fdatasync(static_cast<int>(image.file)) != 0 || !readsBackFromDevice(image, written)) {",
        "    if (fdatasync(static_cast<int>(image.file)) != 0) {",
        "test_read_back.py",
        "ThroughAStore.test_changed_byte_fails_every_run",
    ),
    Mutant(
        "read_back_from_the_cache",
        "the image read back from the page cache, its pages never dropped",
        LINUX_HOST,
        "    if (posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED) != 0) {\n        return false;\n    }\n",
        "",
        "test_read_back.py",
        "ThroughAStore.test_changed_byte_fails_every_run",
    ),
    Mutant(
        "move_retried_while_held",
        "no wait for a holder that shares no deletion: the move is tried again after each pause, its mark off each time",
        WINDOWS_HOST,
        "        } while (isHeldWithoutSharedDeletion(target));",
        "        } while (false);",
        "test_windows_console.py",
        "HeldImage.test_no_move_is_tried_while_the_holder_keeps_the_image",
    ),
    Mutant(
        "input_not_reopened",
        "no reopen of the input without FILE_SHARE_WRITE: it is read through its first handle, which shares writing",
        WINDOWS_HOST,
        "        const HANDLE guarded =\n"
        "            ReOpenFile(handleOf(file), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_FLAG_SEQUENTIAL_SCAN);\n"
        "        if (guarded != INVALID_HANDLE_VALUE) {\n"
        "            CloseHandle(handleOf(file));\n"
        "            file = fileOf(guarded);\n",
        "        {\n",
        "test_windows_console.py",
        "PackageKeptFromWriters.test_no_program_opens_the_package_for_writing_while_it_is_read",
    ),
]


def build(source_folder, folder, mutant, build_type, toolchain, options=()):
    """A copy of the source with the fault in it, built in `folder`, with
    more cache `options` (-DNAME=VALUE) given."""
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(source_folder, folder, ignore=shutil.ignore_patterns("build", ".git"))
    path = os.path.join(folder, mutant.source)
    with open(path) as file:
        text = file.read()
    if text.count(mutant.original) != 1:
        raise RuntimeError("%s: the text to replace is not in %s once" % (mutant.name, mutant.source))
    with open(path, "w") as file:
        file.write(text.replace(mutant.original, mutant.fault))
    build_folder = os.path.join(folder, "build")
    configure = ["cmake", "-S", folder, "-B", build_folder, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=" + build_type,
                 "-DBRINDLECAST_UNIT_TESTS=OFF", "-DBRINDLECAST_END_TO_END_TESTS=OFF"]
    if toolchain:
        configure.append("-DCMAKE_TOOLCHAIN_FILE=" + toolchain)
    configure += list(options)
    # Each build compiles on one core; the builds run side by side.
    for command in (configure, ["cmake", "--build", build_folder, "--target", "brindlecast", "-j", "1"]):
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
        if done.returncode != 0:
            raise RuntimeError("%s: %s failed:\n%s" % (mutant.name, " ".join(command[:2]), done.stdout))


def executable_of(work, mutant, executable):
    return os.path.join(work, mutant.key, "build", executable)


def build_all(host, source_folder, work, build_type, executable, toolchain):
    """Builds every mutant of `host`; answers the exit status, after a line
    for each mutant that could not be built."""
    mutants = [mutant for mutant in MUTANTS if mutant.host == host]
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
        builds = {pool.submit(build, source_folder, os.path.join(work, mutant.key), mutant, build_type, toolchain):
                  mutant for mutant in mutants}
        for done in concurrent.futures.as_completed(builds):
            try:
                done.result()
                if not os.path.exists(executable_of(work, builds[done], executable)):
                    raise RuntimeError("%s: the build made no %s" % (builds[done].name, executable))
            except RuntimeError as error:
                print(error)
                failed += 1
    print("%d mutants built, %d failed" % (len(mutants) - failed, failed))
    return 1 if failed else 0


@dataclasses.dataclass(frozen=True)
class CaseRun:
    """What unittest counted in one run of a case, and what it said."""

    ran: int
    failures: int
    errors: int
    output: str

    def passed(self):
        return self.ran > 0 and self.failures == 0 and self.errors == 0

    def failed_an_assertion(self):
        return self.failures > 0 and self.errors == 0

    def counts(self):
        return "ran %d, failures %d, errors %d" % (self.ran, self.failures, self.errors)


def run_case(mutant, tool):
    script = os.path.join(os.path.dirname(__file__), "..", "e2e", mutant.script)
    runner = os.path.join(os.path.dirname(__file__), "run_case.py")
    with tempfile.TemporaryDirectory(prefix="brindlecast-mutant-") as scratch:
        result_file = os.path.join(scratch, "result.json")
        run = subprocess.run([sys.executable, runner, result_file, script, mutant.case, "--"] + tool,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=False)
        if not os.path.exists(result_file):
            return CaseRun(0, 0, 1, run.stderr)
        with open(result_file) as file:
            counts = json.load(file)
    return CaseRun(counts["ran"], counts["failures"], counts["errors"], run.stderr)


def check(mutant, work, tool):
    """Answers the check's exit status, after a line that says why."""
    executable = executable_of(work, mutant, os.path.basename(tool[-1]))
    against_mutant = run_case(mutant, tool[:-1] + [executable])
    if against_mutant.ran == 0 and against_mutant.errors == 0:
        print("%s: not checked, as %s is skipped here" % (mutant.name, mutant.case))
        print(against_mutant.output)
        return SKIPPED
    if against_mutant.failed_an_assertion():
        print("%s: caught by %s" % (mutant.name, mutant.case))
        return 0
    if against_mutant.passed():
        print("%s: NOT CAUGHT by %s" % (mutant.name, mutant.case))
    else:
        print("%s: not caught, as %s did not fail an assertion (%s)" % (mutant.name, mutant.case,
                                                                        against_mutant.counts()))
    print(against_mutant.output)
    return 1


def main():
    arguments = sys.argv[1:]
    if arguments[:1] == ["list"] and len(arguments) == 2:
        for mutant in MUTANTS:
            if mutant.host == arguments[1]:
                print(mutant.key, mutant.script)
        return 0
    if arguments[:1] == ["build"] and len(arguments) in (6, 7):
        host, source_folder, work, build_type, executable = arguments[1:6]
        return build_all(host, source_folder, work, build_type, executable, arguments[6] if len(arguments) == 7 else None)
    if arguments[:1] == ["check"] and "--" in arguments:
        options = arguments[1 : arguments.index("--")]
        tool = arguments[arguments.index("--") + 1 :]
        mutant = next((mutant for mutant in MUTANTS if [mutant.key] == options[:1]), None)
        if len(options) == 2 and tool and mutant is not None:
            return check(mutant, options[1], tool)
    sys.exit(__doc__.split("\n\n")[1])


if __name__ == "__main__":
    sys.exit(main())
