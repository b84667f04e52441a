#!/usr/bin/env python3
"""End-to-end cases for the launcher that the Windows zip carries for
Explorer users, run by Wine's cmd: a double-click beside tempdir, a
package's folder dropped on it from elsewhere, the launcher's own refusals,
the exit status in words and as the launcher's own status, and the wait for
a key before the window closes.

    test_windows_launcher.py [unittest options] -- WINE TOOL.exe

BRINDLECAST_LAUNCHER names the launcher as the zip ships it. Explorer starts
a .cmd as  cmd /c ""LAUNCHER" ARGUMENTS"  and puts a dropped path in quotes
only when it holds a space. The cases start the launcher so, through a
second cmd, which takes that command line as it is from the environment.
Wine's cmd has no %CMDCMDLINE%: the cases set it to that command line, as
Windows would. The key that `pause` waits for comes on standard input.
"""

import os
import re
import shutil
import subprocess
import threading
import time
import unittest

from harness import BANNER, SUCCESS, TOOL, WINDOWS_BUILD, WRONG_ORDER, Case, main, noise, package, report
from test_windows_console import windows_path

LAUNCHER = os.environ.get("BRINDLECAST_LAUNCHER")
WINE = TOOL[:-1]
LAUNCHER_NAME = "run-brindlecast.cmd"
TOOL_NAME = "brindlecast.exe"
KEY = b"\r\n"
# The variable that hands Explorer's command line to the second cmd.
LINE_VARIABLE = "BRINDLECAST_EXPLORER_LINE"
# A name with spaces, letters beyond ASCII, parentheses and "&"; and one
# without spaces, which Explorer passes unquoted, so that cmd cuts it at "&".
SPACED_NAME = "Pakete für Åsa (2) & Co"
UNSPACED_NAME = "R&D(2)"

IMAGE = noise(4 << 10, 19)
TOOL_SUCCEEDS = BANNER + report(7, "$") + [SUCCESS]
WRITTEN = "Exit status 0: the image is written to BIOSRom.bin in "
FAILED = "Exit status 1: failed, see the message above."
ENDED_OTHERWISE = re.compile(r"Exit status (-?\d+): brindlecast\.exe ended otherwise")

NEEDS_LAUNCHER = unittest.skipUnless(
    WINDOWS_BUILD and LAUNCHER, "needs the Windows build and its launcher, as the windows preset sets them"
)


def by_explorer(launcher, arguments=""):
    """The command and the environment of a start by Explorer: a
    double-click with no arguments, a drop with the dropped path."""
    line = 'cmd /c ""%s" %s"' % (windows_path(launcher), arguments)
    return WINE + ["cmd", "/c", "%" + LINE_VARIABLE + "%"], {LINE_VARIABLE: line, "CMDCMDLINE": line}


def dropped(folder):
    """A dropped path as Explorer passes it."""
    path = windows_path(folder)
    return '"%s"' % path if " " in path else path


def in_console(launcher, folder):
    """The command of a start in a console, the folder in quotes."""
    return WINE + ["cmd", "/c", windows_path(launcher), windows_path(folder)], {}


def contents(folder):
    """Every path below the folder."""
    return sorted(os.path.relpath(os.path.join(top, name), folder) for top, folders, files in os.walk(folder)
                  for name in folders + files)


def lines_of(output):
    # cmd writes a path in the console's code page: only its ASCII is compared.
    return output.decode("latin-1").split("\r\n")


class Launch:
    """One start of the launcher to its end, with the key waiting on its
    standard input; its console lines (both streams) and its status."""

    def __init__(self, cwd, start):
        command, variables = start
        done = subprocess.run(
            command,
            cwd=cwd,
            env=dict(os.environ, **variables),
            input=KEY,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            timeout=120,
            check=False,
        )
        self.status = done.returncode
        self.lines = lines_of(done.stdout)


@NEEDS_LAUNCHER
class LauncherCase(Case):
    def install(self, folder):
        """The zip's launcher and tool, copied into the folder."""
        os.makedirs(folder, exist_ok=True)
        shutil.copy(LAUNCHER, os.path.join(folder, LAUNCHER_NAME))
        shutil.copy(TOOL[-1], os.path.join(folder, TOOL_NAME))
        return os.path.join(folder, LAUNCHER_NAME)

    def new_package(self, name, content=None):
        """A package's folder below the working directory, whose own tempdir
        stays empty: a launcher that ran the tool there would fail."""
        folder = self.path(name)
        os.makedirs(os.path.join(folder, "tempdir"))
        with open(os.path.join(folder, "tempdir", "winflash.fd"), "wb") as file:
            file.write(package(IMAGE) if content is None else content)
        return folder

    def assert_follows(self, lines, expected, last_starts=None):
        """The expected lines, one after another, somewhere in the output;
        then, if given, a blank line and one that starts so."""
        self.assertIn(expected[0], lines)
        start = lines.index(expected[0])
        self.assertEqual(lines[start : start + len(expected)], expected)
        if last_starts is not None:
            after = lines[start + len(expected) : start + len(expected) + 2]
            self.assertEqual(len(after), 2, lines)
            self.assertEqual(after[0], "")
            self.assertTrue(after[1].startswith(last_starts), lines)

    def assert_holds(self, folder, *names):
        self.assertEqual(sorted(os.listdir(folder)), sorted(names))


class Runs(LauncherCase):
    def test_the_image_lands_in_the_package_folder(self):
        # (how it starts, the launcher's folder, the package's folder) below
        # the working directory, "" for the working directory itself.
        for start, tools, name in [
            ("double-click beside tempdir", "package", "package"),
            ("drop, the path in quotes", "tools", SPACED_NAME),
            ("drop, the path cut at & by cmd", "tools", UNSPACED_NAME),
            ("console, the folder in quotes", "tools", SPACED_NAME),
        ]:
            with self.subTest(start):
                self.new_folder()
                package_folder = self.new_package(name)
                launcher = self.install(self.path(tools))
                if start.startswith("double-click"):
                    command = by_explorer(launcher)
                elif start.startswith("drop"):
                    command = by_explorer(launcher, dropped(package_folder))
                else:
                    command = in_console(launcher, package_folder)
                launch = Launch(self.folder, command)
                self.assert_follows(launch.lines, TOOL_SUCCEEDS, WRITTEN)
                self.assertEqual(launch.status, 0)
                with open(os.path.join(package_folder, "BIOSRom.bin"), "rb") as file:
                    self.assertEqual(file.read(), IMAGE)
                launcher_files = [LAUNCHER_NAME, TOOL_NAME]
                if tools == name:
                    self.assert_holds(package_folder, "BIOSRom.bin", "tempdir", *launcher_files)
                else:
                    self.assert_holds(package_folder, "BIOSRom.bin", "tempdir")
                    self.assert_holds(self.path(tools), *launcher_files)

    def test_waits_for_a_key_before_it_ends(self):
        launcher = self.install(self.new_package("package"))
        command, variables = by_explorer(launcher)
        launch = subprocess.Popen(
            command,
            cwd=self.folder,
            env=dict(os.environ, **variables),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        output = bytearray()

        def read_as_it_comes():
            for chunk in iter(lambda: os.read(launch.stdout.fileno(), 4096), b""):
                output.extend(chunk)

        reader = threading.Thread(target=read_as_it_comes)
        reader.start()
        try:
            deadline = time.monotonic() + 60
            while WRITTEN.encode() not in output and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertIn(WRITTEN.encode(), output)
            with self.assertRaises(subprocess.TimeoutExpired, msg="it ended without a key"):
                launch.wait(timeout=1)
            launch.stdin.write(KEY)
            launch.stdin.close()
            self.assertEqual(launch.wait(timeout=60), 0)
        finally:
            # Whatever still waits for the key gets an end of input instead.
            if not launch.stdin.closed:
                launch.stdin.close()
            launch.wait(timeout=60)
            reader.join()
            launch.stdout.close()


class Failures(LauncherCase):
    def test_a_failed_run_says_so_after_the_tool_and_passes_its_status_on(self):
        content = b"no tags in here"
        package_folder = self.new_package(SPACED_NAME, content)
        launch = Launch(self.folder, by_explorer(self.install(self.path("tools")), dropped(package_folder)))
        self.assert_follows(launch.lines, BANNER + report(len(content)) + [WRONG_ORDER], FAILED)
        self.assertEqual(launch.status, 1)
        self.assert_holds(package_folder, "tempdir")

    def test_a_tool_that_does_not_run_gives_its_status_in_figures(self):
        package_folder = self.new_package("package")
        launcher = self.install(package_folder)
        with open(os.path.join(package_folder, TOOL_NAME), "wb") as file:
            file.write(b"not a program\r\n")
        launch = Launch(self.folder, by_explorer(launcher))
        matches = [ENDED_OTHERWISE.match(line) for line in launch.lines]
        found = [match for match in matches if match]
        self.assertEqual(len(found), 1, launch.lines)
        status = int(found[0].group(1))
        self.assertNotIn(status, (0, 1))
        # A Unix exit status keeps the low 8 bits.
        self.assertEqual(launch.status, status % 256)

    def test_refuses_with_one_clear_line_without_running_the_tool(self):
        def drop_the_flash_file():
            folder = self.new_package("package")
            winflash = os.path.join(folder, "tempdir", "winflash.fd")
            launcher = self.install(self.path("tools"))
            return by_explorer(launcher, dropped(winflash)), "Not a folder: " + windows_path(winflash)

        def double_click_without_tempdir():
            launcher = self.install(self.path("tools"))
            return by_explorer(launcher), 'There is no folder "tempdir" in ' + windows_path(self.path("tools"))

        def launcher_without_the_tool():
            folder = self.new_package("package")
            launcher = self.install(folder)
            os.remove(os.path.join(folder, TOOL_NAME))
            return by_explorer(launcher), "Not found: " + windows_path(os.path.join(folder, TOOL_NAME))

        for prepare in [drop_the_flash_file, double_click_without_tempdir, launcher_without_the_tool]:
            with self.subTest(prepare.__name__):
                self.new_folder()
                command, line = prepare()
                before = contents(self.folder)
                launch = Launch(self.folder, command)
                self.assertIn(line, launch.lines)
                self.assertNotIn(BANNER[0], launch.lines)
                self.assertEqual(launch.status, 1)
                self.assertEqual(contents(self.folder), before)


if __name__ == "__main__":
    main()
