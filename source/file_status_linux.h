#pragma once

// A file's status as the Linux host's calls need it, where statx is refused
// or not wanted: the C library's stat calls on 64-bit hosts, the kernel's
// own stat64 calls on 32-bit Arm (file_status_linux.cpp says why).

#include <cstdint>
#include <ctime>

#include <sys/types.h>

struct FileStatus {
    // The file's identity: the device of its file system, and its inode.
    dev_t device = 0;
    std::uint64_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    std::uint64_t length = 0;
    timespec modified = {};
    timespec changed = {};
};

// The status of the open `file`, as the kernel has it: on FUSE and network
// file systems, possibly cached. False on an error.
bool readFileStatus(int file, FileStatus& status);
// The status of the file that `path` names, its links followed.
bool readPathStatus(const char* path, FileStatus& status);
