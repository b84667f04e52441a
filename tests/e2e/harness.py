"""What the end-to-end cases share: the tool command, the expected console
lines, package makers, the tool's own waits, and a case with a fresh working
directory.

The tool command is what follows "--" on the command line. A tool whose name
ends in ".exe" is taken to be a Windows build: it names its input with
backslashes and ends its console lines with CR LF.
"""

import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import unittest


def tool_command(argv):
    """The command after "--", with paths made absolute."""
    if "--" not in argv or argv.index("--") == len(argv) - 1:
        sys.exit("usage: %s [unittest options] -- TOOL-COMMAND..." % os.path.basename(argv[0]))
    command = argv[argv.index("--") + 1 :]
    return [os.path.abspath(part) if os.path.exists(part) else part for part in command]


TOOL = tool_command(sys.argv)
WINDOWS_BUILD = TOOL[-1].lower().endswith(".exe")


def dynamically_linked(path):
    """True for an ELF executable with a program interpreter (PT_INTERP): one
    that the dynamic linker starts, and so takes a preloaded library."""
    try:
        with open(path, "rb") as file:
            header = file.read(64)
            if header[:4] != b"\x7fELF" or header[4] != 2:  # 64-bit only
                return False
            order = "<" if header[5] == 1 else ">"
            (table,) = struct.unpack_from(order + "Q", header, 32)
            entry_size, entries = struct.unpack_from(order + "HH", header, 54)
            file.seek(table)
            for _ in range(entries):
                if struct.unpack(order + "I", file.read(entry_size)[:4])[0] == 3:
                    return True
    except OSError:
        pass
    return False


# A library preloaded into the tool's process (libfiu's) reaches the tool
# only when it runs natively and is linked dynamically.
PRELOADABLE = len(TOOL) == 1 and dynamically_linked(TOOL[0])
# Set for a build under AddressSanitizer, which says so on standard error when
# it refuses an allocation, before the tool reports the failure itself.
SANITIZED_BUILD = os.environ.get("BRINDLECAST_SANITIZED") == "1"
REFUSED_ALLOCATION = re.compile(rb"==\d+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes\n")

START_TAG = b"$_IFLASH_BIOSIMG"
END_TAG = b"$_IFLASH_INI_IMG"
BANNER = [
    "Brindlecast",
    "         https://brindlecast.example.org",
    "               " + os.environ["BRINDLECAST_VERSION"].replace(".", " "),
]
SUCCESS = "BIOSRom.bin successfully created."
# What comes before the start tag in a package() that names no lead-in, and
# so the position that a run reports for it.
LEAD_IN = b"lead-in"
START = len(LEAD_IN)
WRONG_ORDER = "Patterns not found or in wrong order."
INVALID_BOUNDS = "Invalid start or end position."
OLD_IMAGE = b"previous good image\r\n\x00\x1a"
# The failures' lines on standard error, with "{input}" for the input's path.
OPEN_FAILS = ["Failed to open file: {input}", "Can't find{input}"]
READ_FAILS = ["Failed to read file: {input}", "Can't find{input}"]
WRITE_FAILS = ["Failed to write to output file: BIOSRom.bin"]
PLACE_FAILS = ["Failed to open output file: BIOSRom.bin"]


def input_path():
    return ".\\tempdir\\winflash.fd" if WINDOWS_BUILD else "./tempdir/winflash.fd"


def failure(lines):
    """A failure's lines, with the input's path in them."""
    return [line.format(input=input_path()) for line in lines]


def success(position=START):
    """A good run's standard output, for a start tag at `position`."""
    return BANNER + report(position, "$") + [SUCCESS]


def console(lines):
    """The bytes that the tool's console lines arrive as."""
    end = "\r\n" if WINDOWS_BUILD else "\n"
    return "".join(line + end for line in lines).encode()


def report(position, value=""):
    return ["Start pattern found at position: %d" % position, "Value at startIt: " + value]


def noise(length, seed):
    """Random bytes with no "$", so that no tag appears by chance."""
    return random.Random(seed).randbytes(length).replace(b"$", b"#")


def every_byte_value():
    # CR, LF and Ctrl-Z among them: a text-mode write would change them.
    return bytes(range(256)) * 4 + b"\r\n\n\r\x1a"


def package(image, lead_in=LEAD_IN, rest=b"rest", head=b"head....", tail=b"tail...."):
    return lead_in + START_TAG + head + image + tail + END_TAG + rest


def hold_wait_seconds():
    """How long a run waits for another program to close the input or the
    image, as the tool sets it."""
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "source", "host_files.h")) as header:
        found = re.search(r"\binline constexpr unsigned holdWaitMs = (\d+);", header.read())
    return int(found.group(1)) / 1000


HOLD_WAIT = hold_wait_seconds()


def needs_posix_host(means):
    return unittest.skipIf(os.name != "posix", "needs a POSIX host for " + means)


class Run:
    """One run of the tool to its end; `prefix` goes before the tool command."""

    def __init__(self, folder, args=(), combined=False, setup_child=None, prefix=(), timeout=120):
        done = subprocess.run(
            list(prefix) + TOOL + list(args),
            cwd=folder,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT if combined else subprocess.PIPE,
            preexec_fn=setup_child,
            timeout=timeout,
            check=False,
        )
        self.status = done.returncode
        self.stdout = done.stdout
        self.stderr = done.stderr
        if SANITIZED_BUILD and self.stderr is not None:
            self.stderr = REFUSED_ALLOCATION.sub(b"", self.stderr)


class Case(unittest.TestCase):
    def setUp(self):
        self._folder = None
        self.new_folder()

    def tearDown(self):
        self._folder.cleanup()

    def new_folder(self, within=None):
        """A fresh working directory with an empty "tempdir" in it, in the
        folder `within` or the system's temporary folder."""
        if self._folder is not None:
            self._folder.cleanup()
        self._folder = tempfile.TemporaryDirectory(prefix="brindlecast-e2e-", dir=within)
        self.folder = self._folder.name
        os.mkdir(self.path("tempdir"))

    def path(self, *names):
        return os.path.join(self.folder, *names)

    def put(self, name, content):
        with open(self.path(name), "wb") as file:
            file.write(content)

    def get(self, name):
        with open(self.path(name), "rb") as file:
            return file.read()

    def put_package(self, content):
        self.put(os.path.join("tempdir", "winflash.fd"), content)

    def assert_run(self, run, status, stdout, stderr):
        self.assertEqual(run.stdout, console(stdout))
        self.assertEqual(run.stderr, console(stderr))
        self.assertEqual(run.status, status)

    def assert_folder_holds(self, *names):
        self.assertEqual(sorted(os.listdir(self.folder)), sorted(("tempdir",) + names))

    def assert_image(self, image):
        """The folder as a good run must leave it: the new image alone."""
        self.assertEqual(self.get("BIOSRom.bin"), image)
        self.assert_folder_holds("BIOSRom.bin")

    def assert_unchanged(self, previous):
        """The folder as a failed run must leave it: the previous image, if
        there was one, and nothing else."""
        if previous is None:
            self.assert_folder_holds()
        else:
            self.assertEqual(self.get("BIOSRom.bin"), previous)
            self.assert_folder_holds("BIOSRom.bin")


def main():
    unittest.main(argv=sys.argv[: sys.argv.index("--")], verbosity=2)


