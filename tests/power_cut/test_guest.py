"""The guest's console, read from a process that has ended, and modprobe's
lines read for the modules to load. No guest runs here."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from guest import INSMOD_LINE, drain_console  # noqa: E402
from verdict import SUCCESS  # noqa: E402


class Console(unittest.TestCase):
    def test_drain_reads_to_the_end_of_a_dead_process(self):
        # More than one read's worth, written before the process ends.
        script = "import sys; sys.stdout.write('x' * 200000 + '%s'); sys.stdout.flush()" % SUCCESS.decode()
        process = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE)
        try:
            self.assertTrue(drain_console(process).endswith(SUCCESS))
        finally:
            process.wait()
            process.stdout.close()


class ModuleLines(unittest.TestCase):
    def test_the_path_of_each_insmod_line_whatever_it_holds(self):
        # A clone's path may hold spaces, and modprobe prints it as it is.
        for line, path in [
            ("insmod /kernels/a b/lib/modules/6.1/virtio_blk.ko ", "/kernels/a b/lib/modules/6.1/virtio_blk.ko"),
            ("insmod /k/lib/modules/7.2/ntfs.ko.xz", "/k/lib/modules/7.2/ntfs.ko.xz"),
            ("insmod /k/vfat.ko codepage=437", "/k/vfat.ko"),
            ("builtin virtio_pci", None),
        ]:
            with self.subTest(line):
                found = INSMOD_LINE.match(line)
                self.assertEqual(found and found.group(1), path)


if __name__ == "__main__":
    unittest.main()
