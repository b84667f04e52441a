#!/usr/bin/env python3
"""A FUSE file system over a backing folder that acknowledges every write
whole, but stores one byte of it changed: the byte at CHANGED_AT of any file
written through it. The kernel's page cache keeps the bytes as they were
written, so only a read that gets past the cache sees the change. With
--faithful it stores every write as it came, as a control.

    changing_store.py BACKING [--faithful] -f MOUNT-POINT

Runs in the foreground, one request at a time, until MOUNT-POINT is
unmounted.
"""

import errno
import os
import sys

from fusepy import FUSE, FuseOSError, Operations

# In the second of the read-back's 1 MiB pieces, so that one piece compares
# equal before it.
CHANGED_AT = (1 << 20) + 4097


def changed(data, offset):
    """`data`, to be stored at `offset`, with the byte at CHANGED_AT flipped
    if it holds that byte."""
    if not offset <= CHANGED_AT < offset + len(data):
        return data
    at = CHANGED_AT - offset
    return data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1 :]


class ChangingStore(Operations):
    def __init__(self, backing, faithful):
        self.backing = backing
        self.faithful = faithful

    def real(self, path):
        return os.path.join(self.backing, path.lstrip("/"))

    def __call__(self, operation, path, *arguments):
        if not hasattr(self, operation):
            raise FuseOSError(errno.ENOSYS)
        try:
            return getattr(self, operation)(path, *arguments)
        except OSError as error:
            raise FuseOSError(error.errno) from error

    def getattr(self, path, fh=None):
        status = os.lstat(self.real(path))
        return {key: getattr(status, key) for key in (
            "st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime", "st_mtime", "st_ctime")}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self.real(path))

    def readlink(self, path):
        return os.readlink(self.real(path))

    def access(self, path, mode):
        if not os.access(self.real(path), mode):
            raise FuseOSError(errno.EACCES)

    def statfs(self, path):
        status = os.statvfs(self.real(path))
        return {key: getattr(status, key) for key in (
            "f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail", "f_files", "f_ffree", "f_namemax")}

    def chmod(self, path, mode):
        os.chmod(self.real(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self.real(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self.real(path), times)

    def create(self, path, mode, fi=None):
        return os.open(self.real(path), os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)

    def open(self, path, flags):
        return os.open(self.real(path), flags & ~(os.O_CREAT | os.O_EXCL))

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        os.pwrite(fh, data if self.faithful else changed(data, offset), offset)
        return len(data)

    def truncate(self, path, length, fh=None):
        os.truncate(self.real(path), length)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        os.fsync(fh)

    def fsyncdir(self, path, datasync, fh):
        return 0

    def release(self, path, fh):
        os.close(fh)

    def unlink(self, path):
        os.unlink(self.real(path))

    def rename(self, old, new):
        os.rename(self.real(old), self.real(new))

    def mkdir(self, path, mode):
        os.mkdir(self.real(path), mode)

    def rmdir(self, path):
        os.rmdir(self.real(path))


def main():
    arguments = sys.argv[1:]
    faithful = "--faithful" in arguments
    arguments = [argument for argument in arguments if argument != "--faithful"]
    if len(arguments) != 3 or arguments[1] != "-f":
        sys.exit(__doc__.split("\n\n")[1])
    FUSE(ChangingStore(os.path.realpath(arguments[0]), faithful), arguments[2], foreground=True, nothreads=True)


if __name__ == "__main__":
    main()
