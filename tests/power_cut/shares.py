#!/usr/bin/env python3
"""A package in a shared folder: one that the host shares with the guest
over 9p, as qemu's shared folders and WSL's /mnt/c share another system's
files, or that samba on the host shares over SMB, as a NAS does; or one
that the guest's own kernel serves over NFS on its loopback, as a file
server does.

The tool runs in the guest, in the shared folder, while the other side of
the share (the host, for 9p and SMB: guest_share.sh; for NFS a writer in
the served folder itself: guest_nfs.sh) does one of two things in turn:

- a quiet run: the host puts one version in place, whole, before the run,
  and leaves it alone until the run has ended; the versions alternate, so
  that a run given the one before is seen;
- a rewritten run: the host rewrites the package's image with one version
  and then the other, in pieces, from before the run starts until it ends.

What each run gave:

- "right": a quiet run's status 0 with the version the package held;
- "stale": a quiet run's status 0 with the other version;
- "refused": status 1 with the folder as it was;
- "one version": a rewritten run's status 0 with either version whole;
- "torn": status 0 with an image of neither version;
- "left behind": a run that left its folder other than as it was (a file
  more, or an image on a failure).

Every mount in JUDGED must give only right quiet runs, and rewritten runs
that gave one version or were refused: the client asks the server for
every stamp there, and drops the pages it has cached once the file's
change attribute moves. The other mounts are shown: their figures are
printed, not judged, as the guest's cache may keep pages and times that
the host has changed, which the tool cannot see.

The exit status is 0 when every judged run held, 1 otherwise. With
--self-test, each of SHARE_WRONG_WRITERS runs in the tool's place on a
judged mount, and the exit status is 0 when each was flagged for the fault
it has, and for nothing else.
"""

import argparse
import collections
import concurrent.futures
import glob
import hashlib
import os
import random
import shutil
import subprocess
import sys
import threading
import time

from guest import DISK_MODULES, KERNELS, Guest, fetch_kernel, make_initramfs, module_order
from host import MIB, check, exit_status, locked, log, run
from power_cut import END_TAG, PACKAGE_HEAD, START_TAG
from writers import BLOCK, DONE, WRITERS, shell_writer

# The guest's mounts of the share: a 9p cache mode, or a mode and
# "-dropped" for the guest's page cache dropped before each run; or NFS, of
# a version, from the guest's own kernel.
MOUNTS = ("none", "loose", "nfs3", "nfs4.2", "smb-oplocks", "smb-plain")
NFS_MOUNTS = ("nfs3", "nfs4.2")
# samba's shares of the host's folder: with its defaults, which grant
# oplocks and leases, and with none, so that the client caches nothing.
SMB_SHARES = {"oplocks": "", "plain": "   oplocks = no\n   level2 oplocks = no\n"}
JUDGED = ("none", "mmap") + NFS_MOUNTS
RUNS = 4
IMAGE_BYTES = 8 * MIB
# The image starts one block into the package, where PACKAGE_HEAD, the
# start tag and the head before it end.
IMAGE_OFFSET = BLOCK
SEEDS = (1207, 1208)
# The host rewrites the image in pieces, with a pause between two.
PIECE = MIB
PIECE_PAUSE_SECONDS = 0.001
# A run under TCG takes a few seconds; a guest that says nothing for this
# long is taken to have stopped.
RUN_TIMEOUT = 300
BOOT_TIMEOUT = 900
# 9p's, and SMB's with the network card and the ciphers and hashes that
# SMB 3 signs and encrypts with (the guest has no modprobe to ask for them).
MODULES = ("9p", "9pnet_virtio", "virtio_net", "cifs", "cmac", "ccm", "gcm", "ctr", "ghash_generic", "ecb", "hmac", "md5",
           "sha256_generic", "sha512_generic", "aes_generic", "nls_utf8")
# The generic ones that a kernel has built in, by the kernel's name: 7.2
# builds in AES, SHA-256 and SHA-512 as aes, sha256 and sha512, and its gcm
# computes GHASH itself.
BUILT_IN_MODULES = {"7.2": ("aes_generic", "sha256_generic", "sha512_generic", "ghash_generic")}
NFS_MODULES = ("nfsd", "nfsv3", "nfsv4")
# The NFS server's programs, from Debian's packages, unpacked and not
# installed: the host needs no server of its own. The libraries they load
# come from the host, which .ci/run gives them.
NFS_PACKAGES = ("nfs-kernel-server", "rpcbind", "libtirpc-common")
NFS_PROGRAMS = ("usr/sbin/rpc.nfsd", "usr/sbin/rpc.mountd", "usr/sbin/exportfs", "sbin/rpcbind")
LOADER = "/lib64/ld-linux-x86-64.so.2"
COLUMNS = ("runs", "right", "stale", "refused", "one version", "torn", "left behind")

# The harness must flag each wrong writer, which runs in the tool's place,
# for the column it gives. One keeps the image it found on its first run
# and gives it ever after, as a cache that never asks again would; one
# gives half of the image and zeros after it.
IMAGE_BLOCKS = IMAGE_BYTES // BLOCK
COPY = "dd if=tempdir/winflash.fd bs=%d skip=1 count=%%d 2>/dev/null" % BLOCK
SHARE_WRONG_WRITERS = {
    "first-image-kept": (
        shell_writer("{ [ -e /tmp/kept ] || %s >/tmp/kept; } && cp /tmp/kept BIOSRom.bin" % (COPY % IMAGE_BLOCKS) + DONE),
        "stale",
    ),
    "half-image": (
        shell_writer("{ %s; dd if=/dev/zero bs=%d count=%d 2>/dev/null; } >BIOSRom.bin"
                     % (COPY % (IMAGE_BLOCKS // 2), BLOCK, IMAGE_BLOCKS // 2) + DONE),
        "torn",
    ),
}
SELF_TEST_KERNEL = "6.12"


def versions():
    """The two packages, which differ in their images alone."""
    images = [random.Random(seed).randbytes(IMAGE_BYTES) for seed in SEEDS]
    return [PACKAGE_HEAD + START_TAG + b"H" * 8 + image + b"T" * 8 + END_TAG + b"\0" * 64 for image in images], [
        hashlib.md5(image).hexdigest() for image in images
    ]


def put_version(path, package):
    """The package's image rewritten in place, as an editor that patches the
    file would, in pieces."""
    start = IMAGE_OFFSET
    with open(path, "r+b") as file:
        for offset in range(start, start + IMAGE_BYTES, PIECE):
            file.seek(offset)
            file.write(package[offset : min(offset + PIECE, start + IMAGE_BYTES)])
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


def schedule(mounts, runs):
    """Each run's kind, in the guest's order, as both sides of a share
    follow it: even runs quiet, with the versions in turn (the index of the
    version held), odd runs rewritten (None)."""
    kinds = {}
    quiet_turn = 0
    for mount in mounts:
        for number in range(runs):
            if number % 2 == 0:
                kinds[(mount, number)] = quiet_turn
                quiet_turn ^= 1
            else:
                kinds[(mount, number)] = None
    return kinds


def drive_runs(ctl, package_path, packages, mounts, runs, guest_process):
    """The host's side of every run over 9p, in the guest's order."""
    kinds = schedule(mounts, runs)
    for mount in mounts:
        for number in range(runs):
            go = os.path.join(ctl, "go-%s-%d" % (mount, number))
            done = os.path.join(ctl, "done-%s-%d" % (mount, number))
            failed = os.path.join(ctl, "failed-" + mount)
            quiet = kinds[(mount, number)] is not None
            if quiet:
                put_version(package_path, packages[kinds[(mount, number)]])
            open(go, "w").close()
            deadline = time.monotonic() + RUN_TIMEOUT
            turn = 0
            while not os.path.exists(done) and not os.path.exists(failed):
                if guest_process.poll() is not None or time.monotonic() > deadline:
                    return
                if quiet:
                    time.sleep(0.05)
                else:
                    turn ^= 1
                    put_version(package_path, packages[turn])
            if os.path.exists(failed):
                break


SMB_CONFIGURATION = """[global]
   server role = standalone server
   map to guest = Bad User
   guest account = root
   smb ports = 445
   load printers = no
   disable spoolss = yes
   pid directory = {state}
   lock directory = {state}
   state directory = {state}
   cache directory = {state}
   private dir = {state}
   log file = {state}/log
"""
SMB_SHARE = """[{name}]
   path = {path}
   guest ok = yes
   read only = no
   force user = root
{more}"""


# Runs qemu ("$@") in a network namespace of its own, beside smbd on its
# loopback, which qemu's user network reaches as 10.0.2.2, and ends smbd
# when qemu ends, or when it is itself asked to end. As smbd's parent it
# knows smbd's process ID for certain. smbd ends its whole process group
# when it ends, so it has a session of its own.
WITH_SAMBA = """ip link set lo up || exit 1
setsid smbd --foreground --no-process-group -s "$1" >"$2" 2>&1 &
smbd=$!
shift 2
"$@" &
qemu=$!
trap 'kill $qemu $smbd; wait; exit 1' TERM INT
wait $qemu
status=$?
kill $smbd
wait $smbd
exit $status
"""


def with_samba(command, folder, share):
    """The command run beside samba's smbd sharing the folder share as each
    of SMB_SHARES, in a network namespace of its own."""
    state = os.path.join(folder, "samba")
    os.makedirs(state)
    configuration = os.path.join(state, "smb.conf")
    with open(configuration, "w") as file:
        file.write(SMB_CONFIGURATION.format(state=state))
        for name, more in SMB_SHARES.items():
            file.write(SMB_SHARE.format(name=name, path=share, more=more))
    network = ["-netdev", "user,id=net", "-device", "virtio-net-pci,netdev=net"]
    return ["unshare", "--net", "--", "sh", "-c", WITH_SAMBA, "sh", configuration,
            os.path.join(state, "smbd.log")] + command + network


def run_kernel(kernel, cache, initramfs, work, mounts, runs, accel, writer=None):
    """(the kernel's version, the console's @@ lines, each run's kind), with
    the tool or the named writer in its place."""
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
    arguments = ["powercut.fs=9p", "powercut.share=" + ",".join(mounts), "powercut.runs=%d" % runs]
    if writer:
        arguments.append("powercut.writer=" + writer)
    command = guest.command([], arguments, shares=[("share", share), ("ctl", ctl)])
    if any(mount.startswith("smb-") for mount in mounts):
        os.chmod(share, 0o777)
        command = with_samba(command, folder, share)
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    console = Console(process)
    console.start()
    try:
        drive_runs(ctl, package_path, packages, mounts, runs, process)
        process.wait(timeout=BOOT_TIMEOUT)
    finally:
        end_guest(process)
        console.join(timeout=10)
    return version, [line.strip() for line in console.lines if line.startswith("@@")], schedule(mounts, runs)


def end_guest(process):
    """Asks the guest's command to end, so that samba's goes with it, and
    kills it if it has not ended in a while."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
    process.wait()


def run_kernel_nfs(kernel, cache, initramfs, mounts, runs, accel, writer=None):
    """The same over NFS, where the guest itself writes the served folder."""
    kernel_image, _, version = fetch_kernel(cache, kernel)
    guest = Guest(kernel, kernel_image, initramfs, accel)
    arguments = ["powercut.fs=nfs", "powercut.nfs=" + ",".join(mounts), "powercut.runs=%d" % runs]
    if writer:
        arguments.append("powercut.writer=" + writer)
    console = guest.run_to_end([], arguments, BOOT_TIMEOUT).decode(errors="replace")
    return version, [line.strip() for line in console.splitlines() if line.startswith("@@")], schedule(mounts, runs)


def fetch_nfs_server(cache):
    """The NFS server's programs and the libraries they load (their paths
    here) and the files they read (their bytes), by their path in the
    initramfs; the packages unpacked into the cache once."""
    folder = os.path.join(cache, "nfs-server")
    os.makedirs(folder, exist_ok=True)
    with locked(os.path.join(folder, ".lock")):
        root = os.path.join(folder, "root")
        if not os.path.exists(os.path.join(folder, "ready")):
            shutil.rmtree(root, ignore_errors=True)
            download = os.path.join(folder, "download")
            shutil.rmtree(download, ignore_errors=True)
            os.makedirs(download)
            if run(["apt-get", "download"] + list(NFS_PACKAGES), cwd=download).returncode != 0:
                run(["apt-get", "-o", "DPkg::Lock::Timeout=900", "update"])
                check(["apt-get", "download"] + list(NFS_PACKAGES), cwd=download)
            for deb in glob.glob(os.path.join(download, "*.deb")):
                check(["dpkg-deb", "-x", deb, root])
            shutil.rmtree(download)
            open(os.path.join(folder, "ready"), "w").close()
    programs = {}
    libraries = set()
    for program in NFS_PROGRAMS:
        path = os.path.join(root, program)
        programs["nfs/bin/" + os.path.basename(program)] = path
        libraries |= loaded_libraries(path)
    programs[LOADER.lstrip("/")] = LOADER
    programs.update({"nfs/lib/" + os.path.basename(library): library for library in libraries})
    with open(os.path.join(root, "etc", "netconfig"), "rb") as netconfig:
        return programs, {"etc/netconfig": netconfig.read()}


def loaded_libraries(program):
    """The shared libraries that the program loads, as the host's dynamic
    linker finds them."""
    result = run(["ldd", program])
    lines = result.stdout.decode(errors="replace").splitlines()
    missing = [line.split()[0] for line in lines if "not found" in line]
    if result.returncode != 0 or missing:
        raise RuntimeError("%s: libraries not on this machine: %s" % (program, ", ".join(missing) or "?"))
    return {words[2] for words in map(str.split, lines) if len(words) > 2 and words[1] == "=>" and words[2].startswith("/")}


def judged(line, kinds, digests):
    """(mount, the column a guest's @@share line counts in, whether that is
    what a judged mount must give)."""
    _, mount, number, status, image, left = line.split(None, 5)
    kind = kinds.get((mount, int(number)))
    if status == "1" and image == "none" and left == "clean":
        # Refusing a package that no one wrote during the run is no fault
        # of the folder's, but it is one of the tool's.
        return mount, "refused", kind is None
    if status != "0" or left != "clean":
        return mount, "left behind", False
    if image not in digests:
        return mount, "torn", False
    if kind is None:
        return mount, "one version", True
    return (mount, "right", True) if image == digests[kind] else (mount, "stale", False)


def judge_boot(kernel, version, lines, kinds, mounts, runs, digests):
    """(table rows, failures) for one kernel's runs. A failure is (the
    column of a judged run that did not hold, or None where the trial
    itself went wrong, and what to say of it)."""
    counts = {mount: collections.Counter() for mount in mounts}
    failures = []
    tool_said = []
    for line in lines:
        if line.startswith("@@tool "):
            tool_said.append(line[len("@@tool ") :])
            continue
        if line.startswith("@@mount failed"):
            failures.append((None, "Linux %s: %s" % (version, line)))
            continue
        if not line.startswith("@@share "):
            continue
        mount, column, held = judged(line, kinds, digests)
        counts[mount]["runs"] += 1
        counts[mount][column] += 1
        if mount in JUDGED and not held:
            kind = "rewritten" if kinds.get((mount, int(line.split()[2]))) is None else "quiet"
            said = "".join("\n  the tool: " + said for said in tool_said)
            failures.append((column, "Linux %s, %s, a %s run: %s (%s)%s" % (version, label(mount), kind, column, line,
                                                                            said)))
        tool_said = []
    rows = []
    for mount in mounts:
        row = counts[mount]
        if row["runs"] < runs:
            failures.append((None, "Linux %s, %s: %d of %d runs reported" % (version, label(mount), row["runs"], runs)))
        shown = "judged" if mount in JUDGED else "shown"
        rows.append("| %s | %s | %s | " % (kernel, label(mount), shown) + " | ".join(str(row[c]) for c in COLUMNS) + " |")
    return rows, failures


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True, help="the static brindlecast to run in the guest")
    parser.add_argument("--work", required=True, help="folder for the initramfs and the shared folders")
    parser.add_argument("--kernel-cache", help="folder for the kernels fetched (default: in --work)")
    parser.add_argument("--kernels", default=",".join(KERNELS), help="comma-separated, of %s" % ", ".join(KERNELS))
    parser.add_argument("--mounts", default=",".join(MOUNTS),
                        help="comma-separated: 9p cache modes, each perhaps with -dropped, %s, and smb-SHARE of %s"
                        % (", ".join(NFS_MOUNTS), ", ".join(SMB_SHARES)))
    parser.add_argument("--runs", type=int, default=RUNS, help="runs per mount and kernel, half of them quiet")
    parser.add_argument("--accel", choices=("tcg", "kvm"), default="tcg",
                        help="qemu's accelerator: tcg emulates, kvm needs /dev/kvm")
    parser.add_argument("--self-test", action="store_true",
                        help="run each wrong writer in the tool's place instead, on Linux %s" % SELF_TEST_KERNEL)
    return parser.parse_args()


def prepare_initramfs(work, cache, kernel, tool, nfs):
    """The kernel's initramfs with 9p's modules, the tool and every writer,
    and with nfs, NFS's modules, its server and both versions; None when
    the kernel lacks a module."""
    _, root, version = fetch_kernel(cache, kernel)
    modules = tuple(name for name in MODULES if name not in BUILT_IN_MODULES.get(kernel, ()))
    module_sets = {"9p": module_order(root, version, DISK_MODULES + modules)}
    programs, files = {}, {}
    if nfs:
        module_sets["nfs"] = module_order(root, version, NFS_MODULES)
        programs, files = fetch_nfs_server(cache)
        packages, _ = versions()
        files.update({"versions/%d.fd" % number: package for number, package in enumerate(packages)})
    if None in module_sets.values():
        return None
    path = os.path.join(work, "initramfs-share-%s.cpio" % kernel)
    writers = dict(WRITERS, **{name: body for name, (body, _) in SHARE_WRONG_WRITERS.items()})
    make_initramfs(path, tool, module_sets, writers, files, programs)
    return path


def label(mount):
    return mount if mount in NFS_MOUNTS or mount.startswith("smb-") else "9p cache=" + mount


def boot_kernel(kernel, cache, initramfs, work, mounts, runs, accel, writer=None):
    """(the kernel's version, the @@ lines and the kinds of runs of every
    boot that the mounts need: one over 9p, one over NFS)."""
    over_9p = [mount for mount in mounts if mount not in NFS_MOUNTS]
    over_nfs = [mount for mount in mounts if mount in NFS_MOUNTS]
    version, lines, kinds = None, [], {}
    if over_9p:
        version, more_lines, more_kinds = run_kernel(kernel, cache, initramfs, work, over_9p, runs, accel, writer)
        lines += more_lines
        kinds.update(more_kinds)
    if over_nfs:
        version, more_lines, more_kinds = run_kernel_nfs(kernel, cache, initramfs, over_nfs, runs, accel, writer)
        lines += more_lines
        kinds.update(more_kinds)
    return version, lines, kinds


TABLE_HEAD = ["| kernel | mount | verdict | " + " | ".join(COLUMNS) + " |",
              "| --- | --- | --- |" + " ---: |" * len(COLUMNS)]


def self_test(options, work, cache, digests):
    """Each wrong writer in the tool's place, on the first judged mount:
    flagged for its own fault alone."""
    initramfs = prepare_initramfs(work, cache, SELF_TEST_KERNEL, options.tool, nfs=False)
    if initramfs is None:
        log("Linux %s has no 9p" % SELF_TEST_KERNEL)
        return 1
    mounts = [JUDGED[0]]
    wrong = []
    for writer, (_, fault) in SHARE_WRONG_WRITERS.items():
        version, lines, kinds = run_kernel(SELF_TEST_KERNEL, cache, initramfs, work, mounts, options.runs,
                                           options.accel, writer)
        rows, failures = judge_boot(SELF_TEST_KERNEL, version, lines, kinds, mounts, options.runs, digests)
        flagged = {column for column, _ in failures}
        log("%s, which gives a %s image:\n\n%s\n" % (writer, fault, "\n".join(TABLE_HEAD + rows)))
        if flagged != {fault}:
            wrong.append("%s: flagged for %s, not for %s alone" % (writer, sorted(map(str, flagged)), fault))
    return exit_status(wrong, "Each wrong writer was flagged for its fault alone.")


def main():
    options = parse_options()
    work = os.path.abspath(options.work)
    os.makedirs(work, exist_ok=True)
    cache = options.kernel_cache or work
    _, digests = versions()
    with locked(os.path.join(work, ".run-lock")):
        if options.self_test:
            return self_test(options, work, cache, digests)
        kernels = options.kernels.split(",")
        mounts = options.mounts.split(",")
        nfs = any(mount in NFS_MOUNTS for mount in mounts)
        initramfs = {kernel: prepare_initramfs(work, cache, kernel, options.tool, nfs) for kernel in kernels}
        if None in initramfs.values():
            log("A kernel lacks 9p or NFS: %s" % ", ".join(k for k, path in initramfs.items() if path is None))
            return 1
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(kernels)) as pool:
            boots = list(pool.map(lambda k: boot_kernel(k, cache, initramfs[k], work, mounts, options.runs,
                                                        options.accel), kernels))
    rows = list(TABLE_HEAD)
    failures = []
    for kernel, (version, lines, kinds) in zip(kernels, boots):
        more_rows, more_failures = judge_boot(kernel, version, lines, kinds, mounts, options.runs, digests)
        rows += more_rows
        failures += [text for _, text in more_failures]
    log("The package in a shared folder, the other side rewriting it or not:\n\n" + "\n".join(rows))
    return exit_status(failures, "Every judged run held.")


if __name__ == "__main__":
    sys.exit(main())
