#!/usr/bin/env python3
"""End-to-end cases for where the new image is made: with /proc unmounted,
and on a FAT file system mounted through FUSE, neither of which takes an
unnamed file, so that the image has a name from the start; and sixteen runs
at once in one folder.

    test_new_file.py [unittest options] -- TOOL-COMMAND...
"""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import OLD_IMAGE, SANITIZED_BUILD, SUCCESS, TOOL, Case, Run, console, main, noise, package, success
from processes import LINUX_ONLY, MIB, WITHOUT_PROC, can_unmount_proc, start_and_signal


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
    """Mounts a new FAT32 file system on `mount_point`; answers why it could
    not, or None."""
    for program, package_name in (("mkfs.vfat", "dosfstools"), ("fusefat", "fusefat")):
        if shutil.which(program) is None:
            return "needs %s (Debian %s)" % (program, package_name)
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "needs /dev/fuse, which takes root here"
    with open(disk, "wb") as file:
        file.truncate(256 * MIB)
    made = subprocess.run(["mkfs.vfat", "-F", "32", disk], capture_output=True, check=False)
    if made.returncode != 0:
        return "mkfs.vfat failed: " + made.stderr.decode(errors="replace")
    os.mkdir(mount_point)
    mounted = subprocess.run(["fusefat", "-o", "rw+", disk, mount_point], capture_output=True, check=False)
    if mounted.returncode != 0 or not os.path.ismount(mount_point):
        return "FUSE cannot mount here: " + mounted.stderr.decode(errors="replace").strip()
    return None


@LINUX_ONLY
class FatFileSystem(Case):
    """A FAT file system, as on a stick: it has no unnamed files, so the image
    is written under a temporary name first."""

    @classmethod
    def setUpClass(cls):
        cls._disk = tempfile.TemporaryDirectory(prefix="brindlecast-fat-")
        cls.mount_point = os.path.join(cls._disk.name, "mnt")
        cls.skip_reason = mount_fat(os.path.join(cls._disk.name, "disk.img"), cls.mount_point)

    @classmethod
    def tearDownClass(cls):
        if cls.skip_reason is None:
            subprocess.run(["umount", cls.mount_point], check=False)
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


if __name__ == "__main__":
    main()
