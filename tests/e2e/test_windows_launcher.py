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
import unittest

from harness import BANNER, TOOL, WINDOWS_BUILD, WRONG_ORDER, Case, main, noise, package, report, success
from polling import wait_until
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
TOOL_SUCCEEDS = success()
WRITTEN = "Exit status 0: the image is written to BIOSRom.bin in "
FAILED = "Exit status 1: failed, see the message above."
ENDED_OTHERWISE = re.compile(r"Exit status (-?\d+): brindlecast\.exe ended otherwise")

NEEDS_LAUNCHER = unittest.skipUnless(
    WINDOWS_BUILD and LAUNCHER, "needs the Windows build and its launcher, as the windows preset sets them"
)


def started_by(line):
    """The command and the environment of a cmd started with that command
    line."""
    return WINE + ["cmd", "/c", "%" + LINE_VARIABLE + "%"], {LINE_VARIABLE: line, "CMDCMDLINE": line}


def double_click(launcher, _folder=None):
    return started_by('cmd /c ""%s" "' % windows_path(launcher))


def drop(launcher, path):
    """Explorer quotes a dropped path only when it holds a space."""
    path = windows_path(path)
    return started_by('cmd /c ""%s" %s"' % (windows_path(launcher), '"%s"' % path if " " in path else path))


def in_console(launcher, folder):
    """A start in a console; Wine quotes a folder that holds a space, as a
    user types it."""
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

    def assert_follows(self, lines, expected, status_line):
        """The expected lines, one after another, somewhere in the output;
        then a blank line and the status line, which starts so."""
        self.assertIn(expected[0], lines)
        start = lines.index(expected[0])
        end = start + len(expected)
        self.assertEqual(lines[start:end], expected)
        self.assertEqual(lines[end], "", lines)
        self.assertTrue(lines[end + 1].startswith(status_line), lines)

    def assert_holds(self, folder, *names):
        self.assertEqual(sorted(os.listdir(folder)), sorted(names))


class Runs(LauncherCase):
    def test_the_image_lands_in_the_package_folder(self):
        # (the start, the launcher's folder and the package's folder below
        # the working directory, how it is started)
        for start, tools, name, command in [
            ("double-click beside tempdir", "package", "package", double_click),
            ("drop, the path in quotes", "tools", SPACED_NAME, drop),
            ("drop, the path cut at & by cmd", "tools", UNSPACED_NAME, drop),
            ("console, the folder in quotes", "tools", SPACED_NAME, in_console),
        ]:
            with self.subTest(start):
                self.new_folder()
                package_folder = self.new_package(name)
                launcher = self.install(self.path(tools))
                launch = Launch(self.folder, command(launcher, package_folder))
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
        command, variables = double_click(launcher)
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
            wait_until(lambda: WRITTEN.encode() in output, 60, pause=0.05)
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
        launch = Launch(self.folder, drop(self.install(self.path("tools")), package_folder))
        self.assert_follows(launch.lines, BANNER + report(len(content)) + [WRONG_ORDER], FAILED)
        self.assertEqual(launch.status, 1)
        self.assert_holds(package_folder, "tempdir")

    def test_a_tool_that_does_not_run_gives_its_status_in_figures(self):
        package_folder = self.new_package("package")
        launcher = self.install(package_folder)
        with open(os.path.join(package_folder, TOOL_NAME), "wb") as file:
            file.write(b"not a program\r\n")
        launch = Launch(self.folder, double_click(launcher))
        found = [match for match in map(ENDED_OTHERWISE.match, launch.lines) if match]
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
            return drop(launcher, winflash), "Not a folder: " + windows_path(winflash)

        def double_click_without_tempdir():
            launcher = self.install(self.path("tools"))
            return double_click(launcher), 'There is no folder "tempdir" in ' + windows_path(self.path("tools"))

        def launcher_without_the_tool():
            folder = self.new_package("package")
            launcher = self.install(folder)
            os.remove(os.path.join(folder, TOOL_NAME))
            return double_click(launcher), "Not found: " + windows_path(os.path.join(folder, TOOL_NAME))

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
