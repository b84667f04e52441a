#!/usr/bin/env python3
"""A package in a shared folder: one that the host shares with the guest
over 9p, as qemu's shared folders and WSL's /mnt/c share another system's
files, or that samba on the host shares over SMB, as a NAS does; or one
that the guest's own kernel serves over NFS on its loopback, as a file
server does.

The tool runs in the guest, in the shared folder, while the other side of
the share (the host, for 9p and SMB: share_host.py and guest_share.sh; for
NFS a writer in the served folder itself: guest_nfs.sh) leaves the package
alone or rewrites it, run by run, as share_runs.py tells.

Every mount in JUDGED must give only right quiet runs, and rewritten runs
that gave one version or were refused. The other mounts are shown: their
figures are printed, not judged, as the guest's cache may keep pages and
times that the host has changed, which the tool cannot see.

The exit status is 0 when every judged run held, 1 otherwise. With
--self-test, each of SHARE_WRONG_WRITERS runs in the tool's place on a
judged mount, and the exit status is 0 when each was flagged for the fault
it has, and for nothing else.
"""

import os
import sys

from guest import DISK_MODULES, Guest, fetch_kernel, make_initramfs, module_order
from host import exit_status, held_work, log
from nfs_server import fetch_nfs_server
from package import BLOCK, IMAGE_FIRST_BLOCK
from runs import BOOT_TIMEOUT, guest_lines, guest_test_options, on_each_kernel
from samba import SMB_SHARES
from share_host import boot_over_9p
from share_runs import IMAGE_BYTES, JUDGED, MOUNTS, NFS_MOUNTS, RUNS, TABLE_HEAD, judge_boot, schedule, \
    schedule_argument, versions
from writers import DONE, WRITERS, cut_image, shell_writer

# 9p's, and SMB's with the network card and the ciphers and hashes that
# SMB 3 signs and encrypts with (the guest has no modprobe to ask for them).
MODULES = ("9p", "9pnet_virtio", "virtio_net", "cifs", "cmac", "ccm", "gcm", "ctr", "ghash_generic", "ecb", "hmac", "md5",
           "sha256_generic", "sha512_generic", "aes_generic", "nls_utf8")
# The generic ones that a kernel has built in, by the kernel's name: 7.2
# builds in AES, SHA-256 and SHA-512 as aes, sha256 and sha512, and its gcm
# computes GHASH itself.
BUILT_IN_MODULES = {"7.2": ("aes_generic", "sha256_generic", "sha512_generic", "ghash_generic")}
NFS_MODULES = ("nfsd", "nfsv3", "nfsv4")

# The harness must flag each wrong writer, which runs in the tool's place,
# for the column it gives. One keeps the image it found on its first run
# and gives it ever after, as a cache that never asks again would; one
# gives half of the image and zeros after it.
SHARE_WRONG_WRITERS = {
    "first-image-kept": (
        shell_writer("{ [ -e /tmp/kept ] || %s >/tmp/kept; } && cp /tmp/kept BIOSRom.bin" % cut_image(IMAGE_BYTES) + DONE),
        "stale",
    ),
    "half-image": (
        shell_writer("{ %s; dd if=/dev/zero bs=%d count=%d 2>/dev/null; } >BIOSRom.bin"
                     % (cut_image(IMAGE_BYTES // 2), BLOCK, IMAGE_BYTES // 2 // BLOCK) + DONE),
        "torn",
    ),
}
SELF_TEST_KERNEL = "6.12"


def boot_over_nfs(kernel, cache, initramfs, kinds, accel, writer=None):
    """The same over NFS, where the guest itself writes the served folder,
    with the versions in the initramfs."""
    kernel_image, _, version = fetch_kernel(cache, kernel)
    guest = Guest(kernel, kernel_image, initramfs, accel)
    image = "%d:%d:%d" % (BLOCK, IMAGE_FIRST_BLOCK, IMAGE_BYTES // BLOCK)
    arguments = ["powercut.fs=nfs", "powercut.nfs=" + schedule_argument(kinds), "powercut.image=" + image]
    if writer:
        arguments.append("powercut.writer=" + writer)
    console = guest.run_to_end([], arguments, BOOT_TIMEOUT).decode(errors="replace")
    return version, guest_lines(console)


def boot_kernel(kernel, cache, initramfs, work, kinds, accel):
    """(the kernel's version, the @@ lines of every boot that the mounts of
    kinds need: one over 9p and SMB, one over NFS)."""
    over_9p = {mount: letters for mount, letters in kinds.items() if mount not in NFS_MOUNTS}
    over_nfs = {mount: letters for mount, letters in kinds.items() if mount in NFS_MOUNTS}
    version, lines = None, []
    if over_9p:
        version, more_lines = boot_over_9p(kernel, cache, initramfs, work, over_9p, accel)
        lines += more_lines
    if over_nfs:
        version, more_lines = boot_over_nfs(kernel, cache, initramfs, over_nfs, accel)
        lines += more_lines
    return version, lines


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


def parse_options():
    parser = guest_test_options(__doc__.split("\n\n")[0], "the initramfs and the shared folders")
    parser.add_argument("--mounts", default=",".join(MOUNTS),
                        help="comma-separated: 9p cache modes, each perhaps with -dropped, %s, and smb-SHARE of %s"
                        % (", ".join(NFS_MOUNTS), ", ".join(SMB_SHARES)))
    parser.add_argument("--runs", type=int, default=RUNS, help="runs per mount and kernel, half of them quiet")
    parser.add_argument("--self-test", action="store_true",
                        help="run each wrong writer in the tool's place instead, on Linux %s" % SELF_TEST_KERNEL)
    return parser.parse_args()


def self_test(options, work, cache, digests):
    """Each wrong writer in the tool's place, on the first judged mount:
    flagged for its own fault alone."""
    initramfs = prepare_initramfs(work, cache, SELF_TEST_KERNEL, options.tool, nfs=False)
    if initramfs is None:
        log("Linux %s has no 9p" % SELF_TEST_KERNEL)
        return 1
    kinds = schedule([JUDGED[0]], options.runs)
    wrong = []
    for writer, (_, fault) in SHARE_WRONG_WRITERS.items():
        version, lines = boot_over_9p(SELF_TEST_KERNEL, cache, initramfs, work, kinds, options.accel, writer)
        rows, failures = judge_boot(SELF_TEST_KERNEL, version, lines, kinds, digests)
        flagged = {column for column, _ in failures}
        log("%s, which gives a %s image:\n\n%s\n" % (writer, fault, "\n".join(TABLE_HEAD + rows)))
        if flagged != {fault}:
            wrong.append("%s: flagged for %s, not for %s alone" % (writer, sorted(map(str, flagged)), fault))
    return exit_status(wrong, "Each wrong writer was flagged for its fault alone.")


def main():
    options = parse_options()
    _, digests = versions()
    with held_work(options) as (work, cache):
        if options.self_test:
            return self_test(options, work, cache, digests)
        kernels = options.kernels.split(",")
        kinds = schedule(options.mounts.split(","), options.runs)
        nfs = any(mount in NFS_MOUNTS for mount in kinds)
        initramfs = {kernel: prepare_initramfs(work, cache, kernel, options.tool, nfs) for kernel in kernels}
        if None in initramfs.values():
            log("A kernel lacks 9p or NFS: %s" % ", ".join(k for k, path in initramfs.items() if path is None))
            return 1
        boots = on_each_kernel(kernels, lambda kernel: boot_kernel(kernel, cache, initramfs[kernel], work, kinds,
                                                                   options.accel))
    rows = list(TABLE_HEAD)
    failures = []
    for kernel, (version, lines) in zip(kernels, boots):
        more_rows, more_failures = judge_boot(kernel, version, lines, kinds, digests)
        rows += more_rows
        failures += [text for _, text in more_failures]
    log("The package in a shared folder, the other side rewriting it or not:\n\n" + "\n".join(rows))
    return exit_status(failures, "Every judged run held.")


if __name__ == "__main__":
    sys.exit(main())
