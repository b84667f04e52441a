"""Commands on the host, the log, the locks and the folder for what is kept,
which every part shares."""

import contextlib
import fcntl
import glob
import os
import re
import shutil
import subprocess

MIB = 1024 * 1024
# When set, each flagged disk of a cut with its console, and the checker's
# output of each replayed state with anything to say, are kept in the work
# folder's "failed" folder.
KEEP = "BRINDLECAST_POWER_CUT_KEEP"


def log(message):
    print(message, flush=True)


def run(command, **options):
    options.setdefault("stdout", subprocess.PIPE)
    options.setdefault("stderr", subprocess.STDOUT)
    return subprocess.run(command, check=False, **options)


def check(command, **options):
    result = run(command, **options)
    if result.returncode != 0:
        output = result.stdout.decode(errors="replace") if result.stdout else ""
        raise RuntimeError("%s failed (status %d): %s" % (" ".join(command), result.returncode, output))
    return result


def exit_status(failures, all_held):
    """Logs each failure under FAILED, or all_held when there is none; the
    exit status that says which."""
    if failures:
        log("\nFAILED:")
        for line in failures:
            log("  " + line)
        return 1
    log("\n" + all_held)
    return 0


def output_lines(result):
    return result.stdout.decode(errors="replace").splitlines()


@contextlib.contextmanager
def locked(path):
    with open(path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


@contextlib.contextmanager
def held_work(options):
    """(the work folder, the kernel cache) of a test's options.work and
    options.kernel_cache, the work folder made and held against another run
    of the same test in it."""
    work = os.path.abspath(options.work)
    os.makedirs(work, exist_ok=True)
    with locked(os.path.join(work, ".run-lock")):
        yield work, options.kernel_cache or work


def unpacked(folder, packages, prepare=None, downloader=None):
    """The folder root in folder, in which Debian's packages are unpacked,
    not installed: fetched and unpacked once, then prepare(root) run when
    given, and kept. downloader(folder) fetches the .deb files where the
    system's own apt lists do not have them; otherwise a machine whose
    package lists are older than the archive's fetches them first."""
    os.makedirs(folder, exist_ok=True)
    root = os.path.join(folder, "root")
    ready = os.path.join(folder, "unpacked")
    with locked(os.path.join(folder, ".lock")):
        if os.path.exists(ready):
            return root
        shutil.rmtree(root, ignore_errors=True)
        download = os.path.join(folder, "download")
        shutil.rmtree(download, ignore_errors=True)
        os.makedirs(download)
        log("Fetching %s" % ", ".join(packages))
        if downloader:
            downloader(download)
        elif run(["apt-get", "download"] + packages, cwd=download).returncode != 0:
            run(["apt-get", "-o", "DPkg::Lock::Timeout=900", "update"])
            check(["apt-get", "download"] + packages, cwd=download)
        for deb in glob.glob(os.path.join(download, "*.deb")):
            check(["dpkg-deb", "-x", deb, root])
        shutil.rmtree(download)
        if prepare:
            prepare(root)
        open(ready, "w").close()
    return root


def copy_disk(source, destination):
    check(["cp", "--sparse=always", "--reflink=auto", source, destination])


def kept_folder(work):
    """The folder for what is kept, made; None when nothing is kept."""
    if not os.environ.get(KEEP):
        return None
    folder = os.path.join(work, "failed")
    os.makedirs(folder, exist_ok=True)
    return folder


# "NAME => PATH (ADDRESS)": the path as it is, spaces and all.
LDD_LINE = re.compile(r"\s*\S+ => (/.*) \(0x[0-9a-f]+\)$")
# The host's dynamic linker, which a guest's dynamically linked programs
# from Debian's packages are given with the host's libraries.
LOADER = "/lib64/ld-linux-x86-64.so.2"


def loaded_libraries(program, own_libraries=None):
    """The shared libraries that the program loads, as the host's dynamic
    linker finds them, looking first in the folder own_libraries when
    given (a library unpacked beside the program)."""
    environment = dict(os.environ, LD_LIBRARY_PATH=own_libraries) if own_libraries else None
    result = run(["ldd", program], env=environment)
    lines = result.stdout.decode(errors="replace").splitlines()
    missing = [line.split()[0] for line in lines if "not found" in line]
    if result.returncode != 0 or missing:
        raise RuntimeError("%s: libraries not on this machine: %s" % (program, ", ".join(missing) or "?"))
    return {found.group(1) for found in map(LDD_LINE.match, lines) if found}
