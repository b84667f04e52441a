#!/usr/bin/env python3
"""End-to-end cases for what protects an image, on Linux: a BIOSRom.bin that
the user may not write is kept, a replaced one keeps its mode and owner, a
link is replaced by a file of its own, and a folder that may be written but
not read still takes the image. Root runs the cases as the user nobody where
a mode must count.

    test_permissions.py [unittest options] -- TOOL-COMMAND...
"""

import os

from harness import BANNER, OLD_IMAGE, PLACE_FAILS, START, Case, Run, main, noise, package, report, success
from processes import LINUX_ONLY, MIB, NOBODY, as_other_user


@LINUX_ONLY
class ProtectedImage(Case):
    """The image that a run replaces keeps what protected it: a file the user
    may not write is not replaced, and a replaced one keeps its mode and,
    where the process may set them, its owner and group."""

    def setUp(self):
        super().setUp()
        self.image = noise(MIB, 21)
        self.put_package(package(self.image))
        self.put("BIOSRom.bin", OLD_IMAGE)

    def run_as_user(self):
        if os.geteuid() != 0:
            return Run(self.folder)
        # The folder is the user's, as the working folder of a run is.
        for path in (self.folder, self.path("tempdir")):
            os.chown(path, NOBODY, NOBODY)
        return Run(self.folder, setup_child=as_other_user)

    def test_read_only_image_is_kept(self):
        os.chmod(self.path("BIOSRom.bin"), 0o444)
        if os.geteuid() == 0:
            os.chown(self.path("BIOSRom.bin"), NOBODY, NOBODY)
        run = self.run_as_user()
        self.assert_run(run, 1, BANNER + report(START, "$"), PLACE_FAILS)
        self.assert_unchanged(OLD_IMAGE)

    def test_image_of_another_user_is_kept(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to give the image to another user")
        os.chmod(self.path("BIOSRom.bin"), 0o644)
        run = self.run_as_user()
        self.assert_run(run, 1, BANNER + report(START, "$"), PLACE_FAILS)
        self.assert_unchanged(OLD_IMAGE)

    def test_replaced_image_keeps_mode_and_owner(self):
        cases = [(0o640, None), (0o600, None), (0o444, None)]
        if os.geteuid() == 0:
            cases += [(0o664, (1234, 5678))]
        for mode, owner in cases:
            with self.subTest(mode=oct(mode), owner=owner):
                self.put("BIOSRom.bin", OLD_IMAGE)
                os.chmod(self.path("BIOSRom.bin"), mode)
                if owner is not None:
                    os.chown(self.path("BIOSRom.bin"), *owner)
                if mode & 0o200 == 0 and os.geteuid() != 0:
                    continue  # only root may replace a read-only file
                run = Run(self.folder)
                self.assert_run(run, 0, success(), [])
                self.assertEqual(self.get("BIOSRom.bin"), self.image)
                status = os.stat(self.path("BIOSRom.bin"))
                self.assertEqual(status.st_mode & 0o7777, mode)
                if owner is not None:
                    self.assertEqual((status.st_uid, status.st_gid), owner)
                os.chmod(self.path("BIOSRom.bin"), 0o644)
                os.unlink(self.path("BIOSRom.bin"))

    def test_links_are_replaced_and_their_target_kept(self):
        target = self.path("tempdir", "elsewhere.bin")
        for make_link in (os.symlink, os.link):
            with self.subTest(make_link.__name__):
                with open(target, "wb") as file:
                    file.write(OLD_IMAGE)
                if os.path.lexists(self.path("BIOSRom.bin")):
                    os.unlink(self.path("BIOSRom.bin"))
                make_link(target, self.path("BIOSRom.bin"))
                run = Run(self.folder)
                self.assert_run(run, 0, success(), [])
                self.assertFalse(os.path.islink(self.path("BIOSRom.bin")))
                self.assertEqual(self.get("BIOSRom.bin"), self.image)
                with open(target, "rb") as file:
                    self.assertEqual(file.read(), OLD_IMAGE)
                os.unlink(target)


@LINUX_ONLY
class FolderThatCannotBeRead(Case):
    def test_image_is_written_without_the_folder_sync(self):
        # A folder of mode 0333 may be written and entered, but not opened
        # for its sync; the image's own sync under its new name covers it.
        image = noise(MIB, 24)
        self.put_package(package(image))
        self.put("BIOSRom.bin", OLD_IMAGE)
        setup = None
        if os.geteuid() == 0:
            for path in (self.folder, self.path("tempdir"), self.path("BIOSRom.bin")):
                os.chown(path, NOBODY, NOBODY)
            setup = as_other_user
        os.chmod(self.folder, 0o333)
        try:
            run = Run(self.folder, setup_child=setup)
        finally:
            os.chmod(self.folder, 0o755)
        self.assert_run(run, 0, success(), [])
        self.assert_image(image)


if __name__ == "__main__":
    main()
