"""Commands on the host, the log and the locks that every part shares."""

import contextlib
import fcntl
import subprocess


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


def output_lines(result):
    return result.stdout.decode(errors="replace").splitlines()


@contextlib.contextmanager
def locked(path):
    with open(path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def copy_disk(source, destination):
    check(["cp", "--sparse=always", "--reflink=auto", source, destination])
