#pragma once

// What the input's guard on Linux decides without a system call: who may
// write a file, by the file system it sits on, and how far apart two times
// lie. host_input_linux.cpp makes the calls.

#include <cstdint>
#include <ctime>
#include <string>

inline constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;

// Who may write a file, by the file system it sits on.
enum class FileSystemKind {
    // Local, written by this kernel alone.
    local,
    // A network share: another client may write it.
    network,
    // Read-only media, or a disk mounted read-only: no one.
    unwritable,
    // Anything else (FUSE, overlayfs, 9p, a file system new to this code):
    // writers may come from behind the mount.
    other,
};

// Who may write a file, by the statfs magic number of its file system.
FileSystemKind kindOfMagic(std::uint32_t magic);
// The same, by the type that the kernel's mount table names, and the
// read-only flag of the mount's superblock.
FileSystemKind kindOfMount(const std::string& type, bool readOnly);

// How far `time` lies after `now`, in nanoseconds; below 0 when before.
// Dates far from now, however far, give a bound, and no overflow.
std::int64_t nanosecondsAfter(const timespec& time, const timespec& now);

// The step in which the file system may have stamped `changed`: a later
// change within the same step gets the same stamp.
std::int64_t stampStepNs(const timespec& changed);
