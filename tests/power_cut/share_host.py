"""The host's side of a share over 9p or SMB: the folder it shares with the
guest, the package it puts there or rewrites for each run, and the boot
that makes the runs (guest_share.sh in the guest).

The host says when each run may start, through a second share that caches
nothing: it makes ctl/go-MOUNT-N, and the guest makes ctl/done-MOUNT-N
once run N has ended, or ctl/failed-MOUNT when it could not mount it."""

import contextlib
import os
import shutil
import subprocess
import tempfile
import threading
import time

from guest import Guest, fetch_kernel
from host import MIB
from package import IMAGE_OFFSET
from runs import BOOT_TIMEOUT, guest_lines
from samba import with_samba
from share_runs import IMAGE_BYTES, quiet_version, schedule_argument, versions

# The host rewrites the image in pieces, with a pause between two.
PIECE = MIB
PIECE_PAUSE_SECONDS = 0.001
# A run under TCG takes a few seconds; a guest that says nothing for this
# long is taken to have stopped.
RUN_TIMEOUT = 300
# How long the guest's command has to end once asked, before it is killed.
END_TIMEOUT = 30


def put_version(path, package):
    """The package's image rewritten in place, as an editor that patches the
    file would, in pieces."""
    with open(path, "r+b") as file:
        for offset in range(IMAGE_OFFSET, IMAGE_OFFSET + IMAGE_BYTES, PIECE):
            file.seek(offset)
            file.write(package[offset : min(offset + PIECE, IMAGE_OFFSET + IMAGE_BYTES)])
            file.flush()
            time.sleep(PIECE_PAUSE_SECONDS)


class Console(threading.Thread):
    """The guest's console, read to its end as it comes."""

    def __init__(self, process):
        super().__init__(daemon=True)
        self.process = process
        self.lines = []

    def run(self):
        for line in self.process.stdout:
            self.lines.append(line.decode(errors="replace").rstrip("\n"))


def drive_runs(ctl, package_path, packages, kinds, guest_process):
    """The host's side of every run, in the guest's order."""
    for mount, letters in kinds.items():
        failed = os.path.join(ctl, "failed-" + mount)
        for number in range(len(letters)):
            go = os.path.join(ctl, "go-%s-%d" % (mount, number))
            done = os.path.join(ctl, "done-%s-%d" % (mount, number))
            version = quiet_version(kinds, mount, number)
            if version is not None:
                put_version(package_path, packages[version])
            open(go, "w").close()
            deadline = time.monotonic() + RUN_TIMEOUT
            turn = 0
            while not os.path.exists(done) and not os.path.exists(failed):
                if guest_process.poll() is not None or time.monotonic() > deadline:
                    return
                if version is not None:
                    time.sleep(0.05)
                else:
                    turn ^= 1
                    put_version(package_path, packages[turn])
            if os.path.exists(failed):
                break


def end_guest(process):
    """Asks the guest's command to end, so that samba's goes with it, and
    kills it if it has not ended in a while."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=END_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
    process.wait()


def boot_over_9p(kernel, cache, initramfs, work, kinds, accel, writer=None):
    """(the kernel's version, the console's @@ lines) of one boot that makes
    the runs of kinds' mounts, over 9p and SMB, with the tool or the named
    writer in its place."""
    kernel_image, _, version = fetch_kernel(cache, kernel)
    folder = os.path.join(work, "share-%s-%s" % (kernel, writer or "tool"))
    shutil.rmtree(folder, ignore_errors=True)
    share = os.path.join(folder, "share")
    ctl = os.path.join(folder, "ctl")
    os.makedirs(os.path.join(share, "run", "tempdir"))
    os.makedirs(ctl)
    packages, _ = versions()
    package_path = os.path.join(share, "run", "tempdir", "winflash.fd")
    with open(package_path, "wb") as file:
        file.write(packages[1])
    guest = Guest(kernel, kernel_image, initramfs, accel)
    arguments = ["powercut.fs=9p", "powercut.share=" + schedule_argument(kinds)]
    if writer:
        arguments.append("powercut.writer=" + writer)
    command = guest.command([], arguments, shares=[("share", share), ("ctl", ctl)])
    with contextlib.ExitStack() as stack:
        if any(mount.startswith("smb-") for mount in kinds):
            os.chmod(share, 0o777)
            state = stack.enter_context(tempfile.TemporaryDirectory(prefix="brindlecast-smbd-"))
            command = with_samba(command, state, share)
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        console = Console(process)
        console.start()
        try:
            drive_runs(ctl, package_path, packages, kinds, process)
            process.wait(timeout=BOOT_TIMEOUT)
        finally:
            end_guest(process)
            console.join(timeout=10)
    return version, guest_lines("\n".join(console.lines))
