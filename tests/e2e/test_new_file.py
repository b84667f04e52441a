#!/usr/bin/env python3
"""End-to-end cases for where the new image is made: with /proc unmounted,
and on a FAT file system mounted through FUSE, neither of which takes an
unnamed file, so that the image has a name from the start; and sixteen runs
at once in one folder.

    test_new_file.py [unittest options] -- TOOL-COMMAND...
"""

import os
import resource
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import (
    OLD_IMAGE,
    SANITIZED_BUILD,
    SUCCESS,
    TOOL,
    Case,
    Run,
    console,
    main,
    noise,
    package,
    success,
)
from mounts import FuseMount
from polling import wait_until
from processes import LINUX_ONLY, MIB, NATIVE_LINUX_ONLY, NEEDS_FUSEFAT, WITHOUT_PROC, can_unmount_proc, start_and_signal

# Starts the tool through a shell that stops itself first, so that gdb can
# attach before the tool runs; the tool then keeps the shell's process, and
# so its parent.
STOPPED_START = ["sh", "-c", 'kill -STOP $$ && exec "$@"', "sh"]
# gdb, attached to that shell: wakes it, follows it into the tool, stops the
# tool at its first append to the new image and has it go on at address 0,
# where the processor faults with no debugger attached. FOLDER's listing
# shows the temporary's name at that moment.
FAULT_AT_FIRST_APPEND = [
    "catch exec",
    "handle SIGSTOP nostop noprint nopass",
    "handle SIGCONT nostop noprint pass",
    "shell kill -CONT {pid}",
    "continue",
    "break appendToNewFile",
    "continue",
    "shell ls -1 {folder}",
    "set $pc = 0",
    "detach",
]
ENOUGH_TIME = 60


def gdb_batch(pid, commands):
    """gdb attached to `pid`, running each command in turn, then leaving."""
    command = ["gdb", "-batch", "-nx", "-p", str(pid)]
    for line in commands:
        command += ["-ex", line]
    return command


def is_stopped(pid):
    with open("/proc/%d/stat" % pid) as status:
        return status.read().rpartition(") ")[2].startswith("T")


def without_core_dump():
    """A fault dumps core where the limit allows, into the working folder
    under the system's default pattern."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class ManyRunsInOneFolder(Case):
    def test_sixteen_runs_at_once_all_succeed(self):
        image = noise(4 * MIB, 14)
        self.put_package(package(image))
        self.put("BIOSRom.bin", OLD_IMAGE)
        runs = [
            subprocess.Popen(TOOL, cwd=self.folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
            for _ in range(16)
        ]
        results = [run.communicate(timeout=300) + (run.returncode,) for run in runs]
        for stdout, stderr, status in results:
            self.assertEqual((status, stderr), (0, b""))
            self.assertEqual(stdout, console(success()))
        self.assert_image(image)


@LINUX_ONLY
@unittest.skipIf(SANITIZED_BUILD, "AddressSanitizer itself reads /proc, and warns without it")
class WithoutProc(Case):
    """A container or a chroot may have no /proc, through which an unnamed
    file is linked in: the image is written under a temporary name instead."""

    def test_extracts_with_proc_unmounted(self):
        if not can_unmount_proc():
            self.skipTest("needs unshare and root, to unmount /proc in a mount namespace of its own")
        image = noise(MIB, 17)
        self.put_package(package(image))
        self.put("BIOSRom.bin", OLD_IMAGE)
        run = Run(self.folder, prefix=WITHOUT_PROC)
        self.assert_run(run, 0, success(), [])
        self.assert_image(image)


def mount_fat(disk, mount_point):
    """Mounts a new FAT32 file system on `mount_point`; answers the mount, or
    why it could not be made."""
    if shutil.which("mkfs.vfat") is None:
        return "needs mkfs.vfat (Debian dosfstools)"
    if shutil.which("fusefat") is None:
        return NEEDS_FUSEFAT
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "needs /dev/fuse, which takes root here"
    with open(disk, "wb") as file:
        file.truncate(256 * MIB)
    made = subprocess.run(["mkfs.vfat", "-F", "32", disk], capture_output=True, check=False)
    if made.returncode != 0:
        return "mkfs.vfat failed: " + made.stderr.decode(errors="replace")
    os.mkdir(mount_point)
    try:
        return FuseMount(["fusefat", "-o", "rw+", disk], mount_point)
    except RuntimeError as error:
        return "FUSE cannot mount here: %s" % error


@LINUX_ONLY
class FatFileSystem(Case):
    """A FAT file system, as on a stick: it has no unnamed files, so the image
    is written under a temporary name first."""

    @classmethod
    def setUpClass(cls):
        cls._disk = tempfile.TemporaryDirectory(prefix="brindlecast-fat-")
        cls.mount_point = os.path.join(cls._disk.name, "mnt")
        mounted = mount_fat(os.path.join(cls._disk.name, "disk.img"), cls.mount_point)
        cls.skip_reason = mounted if isinstance(mounted, str) else None
        cls.fat = None if cls.skip_reason else mounted

    @classmethod
    def tearDownClass(cls):
        if cls.fat is not None:
            cls.fat.take_down()
        cls._disk.cleanup()

    def setUp(self):
        super().setUp()
        if self.skip_reason is not None:
            self.skipTest(self.skip_reason)
        self.folder = tempfile.mkdtemp(dir=self.mount_point)
        os.mkdir(self.path("tempdir"))

    def test_fresh_extract_and_replace(self):
        image = noise(MIB, 15)
        self.put_package(package(image))
        for previous in (None, OLD_IMAGE):
            with self.subTest(previous_image=previous is not None):
                if previous is not None:
                    self.put("BIOSRom.bin", previous)
                run = Run(self.folder)
                self.assert_run(run, 0, success(), [])
                self.assert_image(image)

    def test_interruption_leaves_nothing(self):
        self.put_package(package(noise(32 * MIB, 16)))
        self.put("BIOSRom.bin", OLD_IMAGE)
        sent, status, stdout = start_and_signal(self.folder, self.path("tempdir"), signal.SIGTERM)
        self.assertTrue(sent, "the run ended before it held the image open")
        self.assertNotIn(SUCCESS.encode(), stdout)
        self.assertEqual(status, -signal.SIGTERM)
        self.assert_unchanged(OLD_IMAGE)

    @NATIVE_LINUX_ONLY
    @unittest.skipIf(shutil.which("gdb") is None, "needs gdb (Debian gdb)")
    @unittest.skipIf(SANITIZED_BUILD, "AddressSanitizer keeps SIGSEGV, and reports it its way")
    def test_processor_fault_removes_the_temporary(self):
        # A fault that the processor raises, not one sent with kill, while
        # the image has its temporary name: the handler removes it, and the
        # run ends by that same signal.
        self.put_package(package(noise(MIB, 33)))
        self.put("BIOSRom.bin", OLD_IMAGE)
        tool = subprocess.Popen(STOPPED_START + TOOL, cwd=self.folder, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=without_core_dump)
        self.addCleanup(tool.communicate)
        self.addCleanup(tool.kill)
        self.assertTrue(wait_until(lambda: is_stopped(tool.pid), ENOUGH_TIME, pause=0.01),
                        "the shell did not stop before the tool")
        commands = [command.format(pid=tool.pid, folder=self.folder) for command in FAULT_AT_FIRST_APPEND]
        gdb = subprocess.run(gdb_batch(tool.pid, commands), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=ENOUGH_TIME, check=False)
        if 'Function "appendToNewFile" not defined' in gdb.stderr:
            self.skipTest("needs a tool with its symbols, where gdb can stop it")
        self.assertRegex(gdb.stdout, r"Breakpoint \d+, appendToNewFile", gdb.stderr)
        self.assertRegex(gdb.stdout, r"(?m)^BIOSRom\.bin\.\d+-0\.tmp$", "the image had no name at the fault")
        stdout, _ = tool.communicate(timeout=ENOUGH_TIME)
        self.assertEqual(tool.returncode, -signal.SIGSEGV)
        self.assertNotIn(SUCCESS.encode(), stdout)
        self.assert_unchanged(OLD_IMAGE)


if __name__ == "__main__":
    main()
