"""The guest's console, read from a process that has ended. No guest runs
here."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from guest import drain_console  # noqa: E402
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


if __name__ == "__main__":
    unittest.main()
