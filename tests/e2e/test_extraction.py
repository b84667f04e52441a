#!/usr/bin/env python3
"""End-to-end cases: each runs the built tool in a fresh working directory and
checks standard output, standard error, the exit status and the files left in
the directory, byte for byte.

    test_extraction.py [unittest options] -- TOOL-COMMAND...

TOOL-COMMAND starts the tool, for instance `build/debug/brindlecast`, or an
emulator followed by a Windows build (see harness.py). CTest sets
BRINDLECAST_VERSION, the project's version, which the banner names, and
BRINDLECAST_ADDRESS_BITS, 32 for a 32-bit build; run by hand, the cases
need the first, set to the version in CMakeLists.txt.
"""

import errno
import os
import shutil
import signal
import socket
import stat
import subprocess
import unittest

from harness import (
    BANNER,
    END_TAG,
    INVALID_BOUNDS,
    OLD_IMAGE,
    OPEN_FAILS,
    PLACE_FAILS,
    READ_FAILS,
    SANITIZED_BUILD,
    START,
    START_TAG,
    TOOL,
    WINDOWS_BUILD,
    WRITE_FAILS,
    WRONG_ORDER,
    Case,
    Run,
    console,
    every_byte_value,
    failure,
    main,
    needs_posix_host,
    noise,
    package,
    report,
    success,
)
from processes import EMULATED, LINUX_ONLY, MIB


class Extracts(Case):
    def check_extracts(self, content, image, args=()):
        self.put_package(content)
        run = Run(self.folder, args)
        self.assert_run(run, 0, success(content.index(START_TAG)), [])
        self.assert_image(image)

    def test_image_between_the_tags_byte_for_byte(self):
        image = every_byte_value() + noise(70000, 1)
        self.check_extracts(package(image, lead_in=noise(4096, 2), rest=noise(999, 3)), image)

    def test_tags_at_both_ends_of_the_file(self):
        self.check_extracts(package(b"image", lead_in=b"", rest=b""), b"image")

    def test_single_byte_image_with_17_bytes_between_the_tags(self):
        self.check_extracts(package(b"\x00", lead_in=b"x" * 5), b"\x00")

    def test_only_the_first_of_each_tag_counts(self):
        image = b"image with " + START_TAG + b" inside"
        content = package(image) + START_TAG + b"second image" + END_TAG
        self.check_extracts(content, image)

    def test_replaces_an_existing_image(self):
        self.put("BIOSRom.bin", OLD_IMAGE * 1000)
        self.check_extracts(package(b"new image"), b"new image")

    def test_arguments_change_nothing(self):
        self.check_extracts(package(b"image"), b"image", args=["--help", "other.fd", "-o", "x.bin"])

    @unittest.skipIf(WINDOWS_BUILD or os.name != "posix", "POSIX builds only: Windows has no umask")
    def test_new_image_has_the_permissions_of_a_plain_create(self):
        self.put_package(package(b"image"))
        run = Run(self.folder, setup_child=lambda: os.umask(0o027))
        self.assertEqual(run.status, 0)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("BIOSRom.bin")).st_mode), 0o640)


# Runs that fail: (name, package or None for no file, stdout after the banner,
# stderr). None of them may create, change or leave any file.
FAILURES = [
    ("missing input", None, [], OPEN_FAILS),
    ("empty input", b"", report(0), [WRONG_ORDER]),
    ("no start tag", b"x" * 40 + END_TAG, report(56), [WRONG_ORDER]),
    ("start tag shorter than it should be", START_TAG[:-1] + b"x" * 40 + END_TAG, report(71), [WRONG_ORDER]),
    ("start tag in other letter case", START_TAG.lower() + b"x" * 40 + END_TAG, report(72), [WRONG_ORDER]),
    ("no end tag", b"ab" + START_TAG + b"x" * 40, report(2, "$"), [WRONG_ORDER]),
    (
        "first end tag before the first start tag",
        END_TAG + package(b"image"),
        report(len(END_TAG) + len(b"lead-in"), "$"),
        [WRONG_ORDER],
    ),
    ("16 bytes between the tags", package(b"", lead_in=b"x"), report(1, "$"), [INVALID_BOUNDS]),
    ("tags next to each other", START_TAG + END_TAG, report(0, "$"), [INVALID_BOUNDS]),
]


class Fails(Case):
    def check_fails(self, stdout, stderr, previous=OLD_IMAGE, **run_options):
        if previous is not None:
            self.put("BIOSRom.bin", previous)
        run = Run(self.folder, **run_options)
        self.assert_run(run, 1, BANNER + stdout, failure(stderr))
        self.assert_unchanged(previous)

    def test_failures_leave_the_folder_as_it_was(self):
        for name, content, stdout, stderr in FAILURES:
            for previous in (None, OLD_IMAGE):
                with self.subTest(name, previous_image=previous is not None):
                    self.new_folder()
                    if content is not None:
                        self.put_package(content)
                    self.check_fails(stdout, stderr, previous)

    def test_directory_in_place_of_the_input(self):
        # Linux opens a directory and fails to read it; Windows does not open it.
        os.mkdir(self.path("tempdir", "winflash.fd"))
        self.check_fails([], OPEN_FAILS if WINDOWS_BUILD else READ_FAILS)

    @needs_posix_host("a sparse file")
    def test_input_far_larger_than_memory(self):
        with open("/proc/sys/vm/overcommit_memory") as setting:
            if setting.read().strip() == "1":
                self.skipTest("memory is overcommitted without limit here: the buffer would be granted")
        with open(self.path("tempdir", "winflash.fd"), "wb") as file:
            file.truncate(1 << 40)
        self.check_fails([], READ_FAILS)

    def test_directory_in_place_of_the_image(self):
        self.put_package(package(b"image"))
        os.mkdir(self.path("BIOSRom.bin"))
        self.put(os.path.join("BIOSRom.bin", "kept"), b"kept")
        run = Run(self.folder)
        self.assert_run(run, 1, BANNER + report(START, "$"), PLACE_FAILS)
        self.assertEqual(os.listdir(self.path("BIOSRom.bin")), ["kept"])
        self.assert_folder_holds("BIOSRom.bin")

    @needs_posix_host("a file-size limit")
    def test_write_that_fails_part_way_keeps_the_previous_image(self):
        import resource  # POSIX only

        # A native build starts with SIGXFSZ at its default action, as a shell
        # starts it, and ignores it itself, so that the write fails and is
        # reported. Under Wine the signal reaches Wine, not the tool.
        def limit_file_size():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN if WINDOWS_BUILD else signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        self.put_package(package(noise(65536, 4)))
        self.check_fails(report(START, "$"), WRITE_FAILS, setup_child=limit_file_size)

    def test_full_disk_keeps_the_previous_image(self):
        disk = self.path("disk")
        os.mkdir(disk)
        # Room for the package and a little more, not for the image as well.
        mounted = shutil.which("mount") is not None and subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=384k", "tmpfs", disk], capture_output=True, check=False
        ).returncode == 0
        if not mounted:
            self.skipTest("cannot mount a small file system here (it takes root, where the sandbox allows mounts)")
        try:
            self.folder = disk
            os.mkdir(self.path("tempdir"))
            self.put_package(package(noise(200 * 1024, 5)))
            self.check_fails(report(START, "$"), WRITE_FAILS)
        finally:
            subprocess.run(["umount", disk], check=True)


class InputThatIsNotAFile(Case):
    @unittest.skipIf(WINDOWS_BUILD or os.name != "posix", "needs a POSIX host for pipes, sockets and devices")
    def test_fails_at_once_without_reading(self):
        def make_pipe(path):
            os.mkfifo(path)

        def make_socket(path):
            listener = socket.socket(socket.AF_UNIX)
            listener.bind(path)
            self.addCleanup(listener.close)

        def make_device(path):
            os.symlink("/dev/zero", path)

        # A socket cannot even be opened; a pipe and a device open at once
        # and are refused unread.
        for name, make, stderr in [
            ("named pipe", make_pipe, READ_FAILS),
            ("socket", make_socket, OPEN_FAILS),
            ("device", make_device, READ_FAILS),
        ]:
            with self.subTest(name):
                self.new_folder()
                make(self.path("tempdir", "winflash.fd"))
                # A run that waits on the input times out here.
                run = Run(self.folder, timeout=10)
                self.assert_run(run, 1, BANNER, failure(stderr))
                self.assert_folder_holds()


GIB = 1 << 30
# Set by CTest: 32 for a 32-bit build, whose address space a package of a
# few GiB outgrows whatever memory the host has.
ADDRESS_BITS = int(os.environ.get("BRINDLECAST_ADDRESS_BITS", "64"))
NATIVE_LINUX_BUILD = len(TOOL) == 1 and not WINDOWS_BUILD and os.path.isdir("/proc/self")
# A native 64-bit build gets a limit on its address space instead, far
# below the large packages and far above what a small one needs.
ADDRESS_LIMIT = 256 * MIB


def limit_address_space(limit):
    import resource  # POSIX only

    return lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


class SizeLimit(Case):
    """Packages against the memory a process can hold: one too large fails
    at once with a read failure and is never taken as whole from a part of
    it; one that fits is extracted exactly. The packages are sparse files,
    so that they take no room on the disk."""

    def setUp(self):
        super().setUp()
        if ADDRESS_BITS == 32:
            self.setup_child = None
            self.fitting_length = 3 * GIB // 2
        elif NATIVE_LINUX_BUILD and not SANITIZED_BUILD:
            self.setup_child = limit_address_space(ADDRESS_LIMIT)
            self.fitting_length = ADDRESS_LIMIT // 4
        else:
            self.skipTest("a 64-bit build under an emulator or a sanitizer cannot be given an address-space limit")

    def put_sparse_package(self, length, content, at_end):
        """A package of `length` bytes holding `content` at its start or its
        end, and a hole everywhere else. Answers where `content` starts."""
        offset = length - len(content) if at_end else 0
        with open(self.path("tempdir", "winflash.fd"), "wb") as file:
            file.seek(offset)
            file.write(content)
            file.truncate(length)
        return offset

    def test_packages_larger_than_the_process_can_hold(self):
        # The tags lie at the start: a length cut to 32 bits, or a read that
        # stopped early, would find them and extract a wrong image.
        for length in (5 * GIB, 3 * GIB):
            with self.subTest(gib=length / GIB):
                self.new_folder()
                self.put_sparse_package(length, package(b"image"), at_end=False)
                self.put("BIOSRom.bin", OLD_IMAGE)
                run = Run(self.folder, setup_child=self.setup_child)
                self.assert_run(run, 1, BANNER, failure(READ_FAILS))
                self.assert_unchanged(OLD_IMAGE)

    def test_package_that_fits_is_extracted_exactly(self):
        # The tags lie at the end: only a read of the whole file finds them.
        image = every_byte_value() + noise(65536, 6)
        content = package(image)
        offset = self.put_sparse_package(self.fitting_length, content, at_end=True)
        run = Run(self.folder, setup_child=self.setup_child, timeout=600)
        self.assert_run(run, 0, success(offset + content.index(START_TAG)), [])
        self.assert_image(image)

    @unittest.skipUnless(NATIVE_LINUX_BUILD and not SANITIZED_BUILD, "needs a native build, run under rlimits")
    def test_every_small_address_space_ends_in_success_or_status_1(self):
        # Below some limit the C library cannot even set the process up, and
        # it fails its own way before the tool's first line (status 127, or
        # a signal); where that limit lies depends on the kernel and the
        # build. From the first limit at which the banner appears, a run
        # may fail, but only with status 1, never by a signal (an abort of
        # the C++ runtime among them), and never leaves a file.
        image = noise(65536, 7)
        self.put_package(package(image))
        self.put("BIOSRom.bin", OLD_IMAGE)
        start = self.first_limit_that_starts()
        for limit in range(start, start + 8 * MIB, 16 * 1024):
            with self.subTest(limit_kib=limit // 1024):
                run = Run(self.folder, setup_child=limit_address_space(limit))
                self.assertIn(run.status, (0, 1), run.stderr)
                self.assertTrue(run.stdout.startswith(console(BANNER[:1])))
                self.assertEqual(self.get("BIOSRom.bin"), image if run.status == 0 else OLD_IMAGE)
                self.put("BIOSRom.bin", OLD_IMAGE)
                self.assert_folder_holds("BIOSRom.bin")

    def first_limit_that_starts(self):
        """The smallest address-space limit, in steps of 64 KiB, under which
        the tool prints its first line."""
        for limit in range(MIB, 64 * MIB, 64 * 1024):
            try:
                run = Run(self.folder, setup_child=limit_address_space(limit))
            except OSError:
                continue  # too little to start the executable at all
            if run.stdout.startswith(console(BANNER[:1])):
                return limit
        self.fail("no limit up to 64 MiB starts the tool")


class SharedConsole(Case):
    """Both streams into one pipe: the lines arrive in the order written."""

    def test_failure_after_the_report(self):
        self.put_package(END_TAG + package(b"image"))
        run = Run(self.folder, combined=True)
        self.assertEqual(run.stdout, console(BANNER + report(23, "$") + [WRONG_ORDER]))

    def test_failure_to_load(self):
        run = Run(self.folder, combined=True)
        self.assertEqual(run.stdout, console(BANNER + failure(OPEN_FAILS)))


# Set by CTest for a Linux build: a program of this machine's that runs a
# command with statx answered by a given error number. Under an emulator it
# runs the emulator, whose calls on the tool's behalf are then refused.
WITHOUT_STATX = os.environ.get("BRINDLECAST_WITHOUT_STATX")


@LINUX_ONLY
@unittest.skipUnless(WITHOUT_STATX, "needs the without_statx program, which CTest names")
class StatxRefused(Case):
    """statx came with Linux 4.11; an older kernel answers ENOSYS, and a
    container whose seccomp profile is older than statx EPERM. The stamps
    then come from the older stat calls and the run succeeds, with the
    replaced image's permissions; an error of the file's own, as EIO, still
    fails it. On 32-bit Arm the C library's own stat calls go through statx
    too: this case under qemu-arm shows that the tool does without them."""

    def test_refused_statx_gives_the_image_and_a_failed_one_fails(self):
        image = every_byte_value() + noise(65536, 8)
        for error, succeeds in [(errno.ENOSYS, True), (errno.EPERM, True), (errno.EIO, False)]:
            with self.subTest(errno.errorcode[error]):
                if EMULATED and error == errno.ENOSYS:
                    # qemu answers a statx that this machine refuses with
                    # ENOSYS by one of its own making, as no kernel does.
                    continue
                self.new_folder()
                self.put_package(package(image))
                self.put("BIOSRom.bin", OLD_IMAGE)
                os.chmod(self.path("BIOSRom.bin"), 0o640)
                run = Run(self.folder, prefix=[WITHOUT_STATX, str(error)])
                if succeeds:
                    self.assert_run(run, 0, success(), [])
                    self.assert_image(image)
                    self.assertEqual(stat.S_IMODE(os.stat(self.path("BIOSRom.bin")).st_mode), 0o640)
                else:
                    self.assert_run(run, 1, BANNER, failure(READ_FAILS))
                    self.assert_unchanged(OLD_IMAGE)


if __name__ == "__main__":
    main()
