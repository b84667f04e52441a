// The host file calls on Linux that read the input.
//
// The input is guarded by a read lease where the kernel grants one. On the
// local file systems that the kernel alone writes, the lease keeps every
// writer out. On any other (FUSE, overlayfs, 9p, NFS, SMB) it keeps out only
// the writers that come through this mount, so the file's stamps decide too,
// read fresh from the file system, and settled by a wait that does not trust
// this machine's clock, for another machine's may have stamped the file. On a
// file system that no one can write the lease is still asked for, as root
// may remount it read-write meanwhile, but no stamp is waited for. Where a
// local file system grants no lease, the writers are looked for in /proc.
// input_policy_linux.h decides which, file system by file system.
//
// The file system is told by the mount that the file sits on, as the
// kernel's mount table names it: a 9p mount reports the type of the host's
// file system to statfs. Where the table cannot be read (no /proc), statfs's
// magic number tells.

#include "file_status_linux.h"
#include "host_shared.h"
#include "input_policy_linux.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// How long the kernel lets a writer wait for a lease, in seconds.
constexpr const char* leaseBreakTimeSetting = "/proc/sys/fs/lease-break-time";

// The longest tick a kernel has (HZ=100), for a clock that reports none.
constexpr long longestTickNs = 10'000'000;
// The longest lease-break time that the kernel keeps, as far as it is
// trusted: the kernel counts the setting in jiffies, as seconds times HZ in
// a 32-bit int, which overflows above 2,147,483 s at HZ=1000 and lets the
// writer through at once. A day is far below that, and far beyond any read.
constexpr long longestTrustedLeaseBreakSeconds = 24L * 60 * 60;
// A writer may be let through a tick before the break time, counted from
// its request in jiffies, and jiffies and the monotonic clock drift apart
// by a little more: a second covers both many times over. A setting of one
// second is thus never trusted.
constexpr std::int64_t leaseBreakMarginNs = nanosecondsPerSecond;

constexpr const char* mountTable = "/proc/self/mountinfo";
constexpr const char* processesFolder = "/proc";

// The lease-break notice goes to a signal whose default is to be ignored, so
// that a writer who asks for the package never ends the run.
constexpr int leaseBreakSignal = SIGURG;

// Nanoseconds in 64 bits that wrap instead of overflowing for dates far from
// now: two different times still give different values.
std::int64_t wrappingNanoseconds(const timespec& time)
{
    const auto seconds = static_cast<std::uint64_t>(time.tv_sec);
    const auto nanoseconds = static_cast<std::uint64_t>(time.tv_nsec);
    return static_cast<std::int64_t>(seconds * std::uint64_t{nanosecondsPerSecond} + nanoseconds);
}

// The tick of the clock that stamps files, below a second; a resolution of
// 0, or none at all, is taken as the longest tick.
std::int64_t coarseTickNs()
{
    timespec tick = {};
    if (clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0 || tick.tv_sec != 0 || tick.tv_nsec <= 0) {
        return longestTickNs;
    }
    return tick.tv_nsec;
}

std::int64_t monotonicNowNs()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * nanosecondsPerSecond + now.tv_nsec;
}

timespec coarseRealTimeNow()
{
    timespec now = {};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

timespec timeOf(const statx_timestamp& stamp)
{
    timespec time = {};
    time.tv_sec = static_cast<time_t>(stamp.tv_sec);
    time.tv_nsec = static_cast<long>(stamp.tv_nsec);
    return time;
}

void setStamp(std::uint64_t length, const timespec& modified, const timespec& changed, FileStamp& stamp)
{
    stamp.length = length;
    stamp.modified = wrappingNanoseconds(modified);
    stamp.changed = wrappingNanoseconds(changed);
}

// statx came with Linux 4.11. Before it the kernel answers ENOSYS, which the
// C library's stand-in turns into EINVAL, as it cannot force a sync; a
// container whose seccomp profile is older than statx answers EPERM. The
// call's flags and mask are fixed, so these say that the call is refused,
// not that the file failed.
bool isStatxRefusal(int error)
{
    return error == ENOSYS || error == EINVAL || error == EPERM;
}

// A refusal is the kernel's and holds for the rest of the run: statx is not
// asked again. The run has a single thread, so a plain flag will do.
bool statxRefused = false;

enum class FreshStamp { read, failed, refused };

// The attributes are asked of the file system itself: FUSE and network file
// systems cache them, and a read-only FUSE mount never refreshes them.
FreshStamp readFreshStamp(int file, FileStamp& stamp, timespec& changed)
{
    struct statx status = {};
    if (statx(file, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_CTIME,
              &status) != 0) {
        return isStatxRefusal(errno) ? FreshStamp::refused : FreshStamp::failed;
    }
    if (!S_ISREG(status.stx_mode) || (status.stx_mask & STATX_SIZE) == 0) {
        return FreshStamp::failed;
    }
    changed = timeOf(status.stx_ctime);
    setStamp(status.stx_size, timeOf(status.stx_mtime), changed, stamp);
    return FreshStamp::read;
}

// Where statx is refused, the attributes as the kernel has them, which on
// FUSE and network file systems may be cached.
bool readCachedStamp(int file, FileStamp& stamp, timespec& changed)
{
    FileStatus status;
    if (!readFileStatus(file, status) || !S_ISREG(status.mode)) {
        return false;
    }
    changed = status.changed;
    setStamp(status.length, status.modified, changed, stamp);
    return true;
}

bool readStamp(int file, FileStamp& stamp, timespec& changed)
{
    if (!statxRefused) {
        const FreshStamp fresh = readFreshStamp(file, stamp, changed);
        if (fresh != FreshStamp::refused) {
            return fresh == FreshStamp::read;
        }
        statxRefused = true;
    }
    return readCachedStamp(file, stamp, changed);
}

// How long after it was asked for a lease keeps writers out even once one
// has asked for it; 0 when the setting cannot be read, or is one that the
// kernel does not keep: then only a lease that no writer has asked for
// counts.
std::int64_t readLeaseTrustedForNs()
{
    std::FILE* setting = std::fopen(leaseBreakTimeSetting, "re");
    if (setting == nullptr) {
        return 0;
    }
    long seconds = 0;
    if (std::fscanf(setting, "%ld", &seconds) != 1) {
        seconds = 0;
    }
    std::fclose(setting);
    if (seconds <= 0 || seconds > longestTrustedLeaseBreakSeconds) {
        return 0;
    }
    return std::int64_t{seconds} * nanosecondsPerSecond - leaseBreakMarginNs;
}

bool takeReadLease(int file)
{
    return fcntl(file, F_SETSIG, leaseBreakSignal) == 0 && fcntl(file, F_SETLEASE, F_RDLCK) == 0;
}

// The file system's magic number; 0, which no file system has, when unknown.
std::uint32_t fileSystemOf(int file)
{
    struct statfs fileSystem = {};
    if (fstatfs(file, &fileSystem) != 0) {
        return 0;
    }
    return static_cast<std::uint32_t>(fileSystem.f_type);
}

// The ID of the mount that the open file sits on, which the kernel gives in
// the descriptor's fdinfo from Linux 3.15 on.
bool mountIdOf(int file, std::string& id)
{
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(file));
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string name;
        if (fields >> name >> id && name == "mnt_id:") {
            return true;
        }
    }
    return false;
}

// The line of the mount `id` in the mount table.
bool readMountOf(const std::string& id, MountLine& mount)
{
    std::ifstream table(mountTable);
    for (std::string line; std::getline(table, line);) {
        if (readMountLine(line, mount) && mount.id == id) {
            return true;
        }
    }
    return false;
}

bool readWhole(const std::string& path, std::string& text)
{
    std::ifstream file(path);
    std::ostringstream content;
    content << file.rdbuf();
    text = content.str();
    return !file.bad() && !text.empty();
}

// Whether the process `folder` (/proc/PID) has a descriptor open for writing
// on the file of `inode` on `device`. Kernels before 5.14 name no inode in
// fdinfo: there the descriptor's file is looked at.
bool holdsOpenForWriting(const std::filesystem::path& folder, dev_t device, std::uint64_t inode)
{
    std::error_code error;
    for (std::filesystem::directory_iterator descriptor(folder / "fd", error), end; !error && descriptor != end;
         descriptor.increment(error)) {
        std::string info;
        std::uint64_t openInode = 0;
        if (!readWhole((folder / "fdinfo" / descriptor->path().filename()).string(), info) ||
            !readsOpenForWriting(info, openInode) || (openInode != 0 && openInode != inode)) {
            continue;
        }
        FileStatus status;
        if (readPathStatus(descriptor->path().c_str(), status) && status.device == device && status.inode == inode) {
            return true;
        }
    }
    return false;
}

bool mapsFileForWriting(const std::filesystem::path& folder, dev_t device, std::uint64_t inode)
{
    std::ifstream maps(folder / "maps");
    for (std::string line; std::getline(maps, line);) {
        if (mapsForWriting(line, major(device), minor(device), inode)) {
            return true;
        }
    }
    return false;
}

// Whether another process on this machine, as far as this one may read its
// folder in /proc (root may read every one), has the open file open for
// writing, or mapped shared and writable, as fuser would find it.
bool writtenFromThisMachine(int file)
{
    // A file whose identity cannot be read cannot be looked for: counted as
    // written, as the run cannot tell.
    FileStatus own;
    if (!readFileStatus(file, own)) {
        return true;
    }
    const std::string self = std::to_string(getpid());
    std::error_code error;
    for (std::filesystem::directory_iterator process(processesFolder, error), end; !error && process != end;
         process.increment(error)) {
        const std::string name = process->path().filename().string();
        if (name == self || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        if (holdsOpenForWriting(process->path(), own.device, own.inode) ||
            mapsFileForWriting(process->path(), own.device, own.inode)) {
            return true;
        }
    }
    return false;
}

FileSystemKind fileSystemKindOf(int file)
{
    std::string id;
    MountLine mount;
    if (mountIdOf(file, id) && readMountOf(id, mount)) {
        return kindOfMount(mount);
    }
    return kindOfMagic(fileSystemOf(file));
}

} // namespace

HostFile openForReading(const std::string& path)
{
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// An open for reading of a file that another program holds a write lease on
// asks that program to let go; without waiting, it fails with EWOULDBLOCK.
InputOpen openForReadingWaiting(const std::string& path, HostFile& file, WaitBudget& waits)
{
    HoldPauses pauses(waits);
    for (;;) {
        file = openForReading(path);
        if (file != noFile) {
            return InputOpen::opened;
        }
        if (errno != EWOULDBLOCK) {
            return InputOpen::failed;
        }
        if (!pauses.sleepBeforeNextAttempt()) {
            return InputOpen::stillHeld;
        }
    }
}

// The kernel grants a read lease only while no one has the file open for
// writing; while it is held, an open for writing or a truncation through the
// kernel waits until it is let go, when the file is closed, or until the
// kernel's lease-break time has passed. The owner of the file, and a process
// with CAP_LEASE, may take one, on the file systems that offer leases. A
// share refuses one where the server grants no delegation or oplock: that is
// no writer, and the stamps decide.
InputGuard keepWritersOutWaiting(HostFile& file, WaitBudget& waits)
{
    const int input = static_cast<int>(file);
    const InputPlan plan = planFor(fileSystemKindOf(input));
    InputGuard guard;
    guard.kind = plan.withoutLease;
    guard.settlesByThisClock = plan.settle == StampSettle::byThisClock;
    HoldPauses pauses(waits);
    for (;;) {
        guard.leaseAskedAtNs = monotonicNowNs();
        if (takeReadLease(input)) {
            guard.kind = plan.withLease;
            guard.leaseTrustedForNs = readLeaseTrustedForNs();
            return guard;
        }
        if (errno != EAGAIN || !plan.waitForWriters) {
            guard.searchesForWriters = plan.searchForWriters;
            return guard;
        }
        if (!pauses.sleepBeforeNextAttempt()) {
            guard.kind = WriterGuard::stillWritten;
            return guard;
        }
    }
}

// A lease still held whole has kept every writer out. One that a writer has
// asked for is taken back only after the lease-break time, which the kernel
// counts from that request, after the lease was granted: until then the
// writer has written nothing.
bool guardStillHolds(HostFile file, const InputGuard& guard)
{
    if (guard.kind == WriterGuard::notKeptOut || guard.kind == WriterGuard::nobodyWrites) {
        return true;
    }
    return leaseStillCounts(fcntl(static_cast<int>(file), F_GETLEASE) == F_RDLCK,
                            monotonicNowNs() - guard.leaseAskedAtNs, guard.leaseTrustedForNs);
}

bool readRegularFileStamp(HostFile file, FileStamp& stamp)
{
    timespec changed = {};
    return readStamp(static_cast<int>(file), stamp, changed);
}

// File systems stamp a change with a coarse clock, which moves once a tick,
// some of them in coarser steps still: within the step of a change, the file
// can change again without a new stamp. So a stamp counts once a later
// change would get another. The change time decides, which no user can set.
// A stamp that moves while the run waits is waited for again. A stamp is
// seen when its answer arrives: a slow server's answer may take longer than
// a step on its way, and the time it spent there settles nothing. Where the
// guard searches for writers, a settled stamp counts once no writer is
// left: a write call that began before the stamp was read moves it no more,
// but its writer still has the file open; one that opens the file later
// stamps it anew.
bool waitForSettledStamp(HostFile file, const InputGuard& guard, FileStamp& stamp, WaitBudget& waits)
{
    const int input = static_cast<int>(file);
    const std::int64_t tickNs = coarseTickNs();
    HoldPauses writerPauses(waits);
    FileStamp seen;
    std::int64_t seenAtNs = 0;
    for (bool first = true;; first = false) {
        timespec changed = {};
        if (!readStamp(input, stamp, changed)) {
            return false;
        }
        if (first || stamp != seen) {
            seenAtNs = monotonicNowNs();
        }
        seen = stamp;
        const std::int64_t stepNs = stampStepNs(changed);
        std::int64_t pauseNs = 0;
        const bool settled = guard.settlesByThisClock
                                 ? settledByThisClock(changed, coarseRealTimeNow(), stepNs, tickNs, pauseNs)
                                 : settledSinceSeen(seenAtNs, monotonicNowNs(), stepNs, pauseNs);
        if (!settled) {
            if (!waits.sleepFor(pauseNs)) {
                return false;
            }
        } else if (!guard.searchesForWriters || !writtenFromThisMachine(input)) {
            return true;
        } else if (!writerPauses.sleepBeforeNextAttempt()) {
            return false;
        }
    }
}

std::ptrdiff_t readSome(HostFile file, char* data, std::size_t count)
{
    ssize_t result = 0;
    do {
        result = read(static_cast<int>(file), data, count);
    } while (result < 0 && errno == EINTR);
    return result;
}

void closeInput(HostFile file)
{
    close(static_cast<int>(file));
}
