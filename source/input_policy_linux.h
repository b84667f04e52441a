#pragma once

// What the input's guard on Linux decides without a system call: who may
// write a file, by the file system it sits on; what the guard then does
// (what a lease gives, how a stamp that can move settles, whether to look
// for writers); and when a stamp has settled, on clocks that the caller
// reads.
// host_input_linux.cpp makes the calls.

#include "host_files.h"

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

// A mount, as its line in the kernel's mount table (/proc/PID/mountinfo)
// gives it.
struct MountLine {
    std::string id;
    // The file system's type, FUSE's with its subtype ("fuse.sshfs").
    std::string type;
    // The superblock is read-only: no mount of it takes a write.
    bool readOnly = false;
};

// Reads a line "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] -
// TYPE SOURCE SUPER-OPTIONS", in which the kernel writes a space inside a
// field as \040; false for a line cut short.
bool readMountLine(const std::string& line, MountLine& mount);

// Who may write a file on the mount.
FileSystemKind kindOfMount(const MountLine& mount);
// The same, by the statfs magic number alone, where no mount table can be
// read; that tells nothing of a read-only superblock.
FileSystemKind kindOfMagic(std::uint32_t magic);

// How a stamp that can move while the file is read counts as settled.
enum class StampSettle {
    // The file cannot change: it needs no settling.
    notAtAll,
    // This machine's clock stamps the file: once that clock has left the
    // stamp's step.
    byThisClock,
    // Another machine's clock may have: once a whole step has passed since
    // the stamp was first seen.
    sinceSeen,
};

// What the guard does on a file system of one kind. A lease is asked for
// on every kind: where nobody can write, root may still remount the disk
// read-write during the run, and the kernel grants the lease there at once.
struct InputPlan {
    // What a granted lease gives.
    WriterGuard withLease = WriterGuard::keptOutThroughThisMount;
    // What the file has where no lease is had.
    WriterGuard withoutLease = WriterGuard::notKeptOut;
    // Whether a lease refused because the file is open for writing (EAGAIN)
    // is asked for again while the writer may close it; on a share that
    // refusal means only that the server grants none.
    bool waitForWriters = true;
    StampSettle settle = StampSettle::sinceSeen;
    // Where no lease is had: whether every writer is a process on this
    // machine, so that the stamp counts only while none of them, as far as
    // this one may look, has the file open for writing or mapped for it. A
    // write call under way moves no stamp: the kernel stamps it as it
    // begins.
    bool searchForWriters = false;

    friend bool operator==(const InputPlan& left, const InputPlan& right) = default;
};

InputPlan planFor(FileSystemKind kind);

// Whether a guard that took a lease still counts as held: while the kernel
// still holds the lease whole, and, once a writer has asked for it, until
// `trustedForNs` after it was asked for, as the kernel lets the writer
// through only after the lease-break time (host_input_linux.cpp).
bool leaseStillCounts(bool leaseHeldWhole, std::int64_t sinceAskedNs, std::int64_t trustedForNs);

// Whether a descriptor's fdinfo (/proc/PID/fdinfo/FD) says that it is open
// for writing; and, where the kernel gives it (from Linux 5.14 on), its
// inode in `inode`, else 0 there.
bool readsOpenForWriting(const std::string& fdinfo, std::uint64_t& inode);
// Whether a line of a process's maps (/proc/PID/maps) maps the file of
// `inode` on the device `major`:`minor` shared and writable.
bool mapsForWriting(const std::string& line, unsigned major, unsigned minor, std::uint64_t inode);

// How far `time` lies after `now`, in nanoseconds; below 0 when before.
// Dates far from now, however far, give a bound, and no overflow.
std::int64_t nanosecondsAfter(const timespec& time, const timespec& now);

// The step in which the file system may have stamped `changed`: a later
// change within the same step gets the same stamp.
std::int64_t stampStepNs(const timespec& changed);

// Whether a stamp whose change time is `changed`, in steps of `stepNs`, has
// settled by this machine's coarse clock, which reads `now` and moves once
// a `tickNs`; else `pauseNs` is how long to sleep before asking again.
bool settledByThisClock(const timespec& changed, const timespec& now, std::int64_t stepNs, std::int64_t tickNs,
                        std::int64_t& pauseNs);
// Whether a stamp in steps of `stepNs`, first seen at `seenAtNs` on the
// monotonic clock, which reads `nowNs`, has settled; else `pauseNs` is how
// long to sleep.
bool settledSinceSeen(std::int64_t seenAtNs, std::int64_t nowNs, std::int64_t stepNs, std::int64_t& pauseNs);
