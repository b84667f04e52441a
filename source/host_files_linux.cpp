// The host file calls on Linux.
//
// The new image's life, what marks each state, and what a signal handler
// may see in it:
//
//   unnamed     An O_TMPFILE file in the target's folder, while its bytes are
//               written: NewFile::file is open, NewFile::temporaryPath is
//               empty, and so is handlerTemporaryPath (handlerPathSet is 0).
//               A killed run leaves nothing: the kernel frees the file. The
//               handler has nothing to remove.
//   temporary   BIOSRom.bin.<pid>-<n>.tmp, where the folder takes no unnamed
//               file (FAT, some FUSE and network file systems) or /proc is
//               missing: temporaryPath and handlerTemporaryPath hold the
//               name, and handlerPathSet is 1. The name is claimed with the
//               handled signals blocked, and the handler learns it only once
//               the file is the run's own, so it never removes a file that
//               another created. An interrupting signal, or a fault, removes
//               it, then ends the run as it would have ended without a
//               handler.
//   committing  From the moment the synced image starts to take its final
//               name, every signal stays blocked in the process's signal mask
//               until it exits, the two that the C library keeps for itself
//               among them: no handler runs, and an interrupt comes too late.
//               The image is linked in under a temporary name if it has
//               none, renamed over the target, and synced again under that
//               name.
//   done        Moved over the target (temporaryPath empty, handlerPathSet
//               0), or closed and removed by the owner's destructor. The
//               handler has nothing to remove.
//
// Only a SIGKILL, or a power cut, in the moment between the link and the
// rename can leave the named temporary behind.
//
// The signal masks are set with the raw system call: the C library's calls
// skip signals 32 and 33 without a word, and even a mask restored with them
// unblocks those two again. That is safe in this single-threaded program,
// which uses neither thread cancellation nor set*id.
//
// The input is guarded by a read lease where the kernel grants one. On the
// local file systems that the kernel alone writes, the lease keeps every
// writer out. On any other (FUSE, overlayfs, 9p, NFS, SMB) it keeps out only
// the writers that come through this mount, so the file's stamps decide too,
// read fresh from the file system, and settled by a wait that does not trust
// this machine's clock, for another machine's may have stamped the file.

#include "host_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <numeric>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// What a plain create gives: read and write for all, less the umask.
constexpr mode_t newFileMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
constexpr mode_t permissionBits = S_IRWXU | S_IRWXG | S_IRWXO;

// Where the process's open files have names, one for each descriptor.
constexpr const char* selfDescriptors = "/proc/self/fd";
// How long the kernel lets a writer wait for a lease, in seconds.
constexpr const char* leaseBreakTimeSetting = "/proc/sys/fs/lease-break-time";

// The longest tick a kernel has (HZ=100), for a clock that reports none.
constexpr long longestTickNs = 10'000'000;
// The coarsest clock known to stamp files in fine units: Windows' 64 Hz
// timer, behind a share or a FUSE mount of NTFS.
constexpr std::int64_t coarsestStampingClockNs = 15'625'000;
// The longest that a run waits for the input's stamp to settle, in all.
constexpr std::int64_t settleWaitNs = 2'500'000'000;
// The steps in which file systems with coarse times stamp a change: FAT and
// exFAT keep hundredths of a second, ext2 with small inodes and HFS+ whole
// seconds, and FAT's write time two seconds.
constexpr std::int64_t hundredthNs = 10'000'000;
constexpr std::int64_t twoSecondsNs = 2'000'000'000;
// Times further apart than this are far apart, whatever their nanoseconds.
constexpr time_t farApartSeconds = 1000;

constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;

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

// The file systems whose files only this kernel writes, so that a lease on
// one keeps every writer out, by their statfs magic numbers.
constexpr std::uint32_t extMagic = 0xEF53;
constexpr std::uint32_t xfsMagic = 0x58465342;
constexpr std::uint32_t btrfsMagic = 0x9123683E;
constexpr std::uint32_t f2fsMagic = 0xF2F52010;
constexpr std::uint32_t tmpfsMagic = 0x01021994;
constexpr std::uint32_t ramfsMagic = 0x858458F6;
constexpr std::uint32_t fatMagic = 0x4D44;
constexpr std::uint32_t exfatMagic = 0x2011BAB0;
constexpr std::uint32_t ntfs3Magic = 0x7366746E;
constexpr std::uint32_t localFileSystems[] = {extMagic,   xfsMagic, btrfsMagic, f2fsMagic, tmpfsMagic,
                                              ramfsMagic, fatMagic, exfatMagic, ntfs3Magic};
// The network file systems, on which a refused lease means that the server
// granted no delegation or oplock, not that the file is open for writing.
constexpr std::uint32_t nfsMagic = 0x6969;
constexpr std::uint32_t smbMagic = 0x517B;
constexpr std::uint32_t cifsMagic = 0xFF534D42;
constexpr std::uint32_t smb2Magic = 0xFE534D42;
constexpr std::uint32_t networkFileSystems[] = {nfsMagic, smbMagic, cifsMagic, smb2Magic};

// The kernel's signal mask: one bit for each of the signals 1 to 64, in the
// layout of its sigset_t on a little-endian host.
using SignalMask = std::uint64_t;
constexpr int lastSignal = 64;
constexpr SignalMask everySignal = ~SignalMask{0};

constexpr SignalMask bitOf(int signalNumber)
{
    return SignalMask{1} << (signalNumber - 1);
}

// The signals whose default action ends the process, and that a user, a
// terminal or the system sends: each removes the named temporary first.
// SIGPIPE is ignored instead, and SIGXFSZ too.
constexpr int interruptingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2,
    SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL, SIGPWR,  SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
// The faults, which get the same cleanup and still dump core after it,
// whether the processor or `kill` raised them.
constexpr int faultSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP};
// The real-time signals, from the two that the C library keeps for itself
// (its SIGRTMIN is above them) to the last.
constexpr int firstRealTimeSignal = 32;

// The lease-break notice goes to a signal whose default is to be ignored, so
// that a writer who asks for the package never ends the run.
constexpr int leaseBreakSignal = SIGURG;

// The named temporary that a handled signal removes. A fixed buffer, because
// the handler may do nothing but async-signal-safe calls; it is set only
// while the handled signals are blocked.
char handlerTemporaryPath[4096];
volatile std::sig_atomic_t handlerPathSet = 0;

template <std::size_t count>
SignalMask maskOf(const int (&signals)[count])
{
    return std::accumulate(std::begin(signals), std::end(signals), SignalMask{0},
                           [](SignalMask mask, int signalNumber) { return mask | bitOf(signalNumber); });
}

// Every real-time signal, and those above.
constexpr SignalMask realTimeSignals = everySignal << (firstRealTimeSignal - 1);

SignalMask handledSignals()
{
    return maskOf(interruptingSignals) | maskOf(faultSignals) | realTimeSignals;
}

SignalMask changeSignalMask(int how, SignalMask mask)
{
    SignalMask previous = 0;
    syscall(SYS_rt_sigprocmask, how, &mask, &previous, sizeof mask);
    return previous;
}

SignalMask blockSignals(SignalMask mask)
{
    return changeSignalMask(SIG_BLOCK, mask);
}

void restoreSignals(SignalMask previous)
{
    changeSignalMask(SIG_SETMASK, previous);
}

// The kernel's own record of a signal's action. Its layout differs from one
// processor to the next, so it is only ever copied whole; all zeros, on
// every processor, is the default action.
struct KernelAction {
    alignas(8) unsigned char bytes[64];
};

bool kernelAction(int signalNumber, const KernelAction* action, KernelAction* previous)
{
    return syscall(SYS_rt_sigaction, signalNumber, action, previous, sizeof(SignalMask)) == 0;
}

void restoreDefaultAction(int signalNumber)
{
    const KernelAction defaultAction = {};
    kernelAction(signalNumber, &defaultAction, nullptr);
}

// Async-signal-safe.
void removeTemporaryNow()
{
    if (handlerPathSet != 0) {
        unlink(handlerTemporaryPath);
    }
}

extern "C" void removeTemporaryAndDie(int signalNumber)
{
    // The handler's own mask keeps every other handler out, signals 32 and
    // 33 too; this keeps them out for the rest of the process.
    blockSignals(everySignal);
    removeTemporaryNow();
    // The signal, blocked until the handler returns, then ends the process
    // as it would have without a handler; a fault dumps core. raise() would
    // refuse signals 32 and 33.
    restoreDefaultAction(signalNumber);
    kill(getpid(), signalNumber);
}

bool ignoredAtStart(int signalNumber)
{
    KernelAction current = {};
    KernelAction ignored = {};
    const auto ignore = reinterpret_cast<std::uintptr_t>(SIG_IGN);
    std::memcpy(ignored.bytes, &ignore, sizeof ignore);
    // The handler comes first in every processor's layout.
    return kernelAction(signalNumber, nullptr, &current) &&
           std::memcmp(current.bytes, ignored.bytes, sizeof(std::uintptr_t)) == 0;
}

// A signal that was ignored when the run started stays ignored, as a nohup
// run expects. The C library installs the handler where it can, and so adds
// what the processor needs to return from it; signals 32 and 33, which it
// refuses, get a copy of that action through the raw call. The handler's
// mask is every signal: it is filled by hand, for sigfillset leaves out 32
// and 33, and the C library passes the mask on as it is.
void handleSignals()
{
    struct sigaction removal = {};
    removal.sa_handler = removeTemporaryAndDie;
    std::memset(&removal.sa_mask, 0xff, sizeof removal.sa_mask);
    KernelAction installed = {};
    bool copied = false;
    const SignalMask handled = handledSignals();
    for (int signalNumber = 1; signalNumber <= lastSignal; ++signalNumber) {
        if ((handled & bitOf(signalNumber)) == 0 || ignoredAtStart(signalNumber)) {
            continue;
        }
        if (sigaction(signalNumber, &removal, nullptr) == 0) {
            copied = copied || kernelAction(signalNumber, nullptr, &installed);
        } else if (copied) {
            kernelAction(signalNumber, &installed, nullptr);
        }
    }
}

// Called with the handled signals blocked.
void tellHandlerTemporaryPath(const std::string& path)
{
    std::memcpy(handlerTemporaryPath, path.c_str(), path.size() + 1);
    handlerPathSet = 1;
}

std::string folderOf(const std::string& path)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

// Tries the temporary names beside `path` in turn, skipping those already
// taken, until `claim` makes one of them the new file's.
template <class Claim>
bool claimTemporaryName(const std::string& path, NewFile& image, Claim claim)
{
    for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt) {
        std::string candidate = temporaryName(path, static_cast<unsigned long>(getpid()), attempt);
        if (candidate.size() >= sizeof handlerTemporaryPath) {
            return false;
        }
        const SignalMask previous = blockSignals(handledSignals());
        const bool claimed = claim(candidate);
        const int claimError = errno;
        if (claimed) {
            tellHandlerTemporaryPath(candidate);
            // A move cannot fail, as an allocation could with the signals
            // blocked and the name not yet known to the owner.
            image.temporaryPath = std::move(candidate);
        }
        restoreSignals(previous);
        if (claimed) {
            return true;
        }
        if (claimError != EEXIST) {
            return false;
        }
    }
    return false;
}

// The fallback where the file system has no unnamed files: a new file under
// a name no other file has.
bool createNamedTemporary(const std::string& path, NewFile& image)
{
    return claimTemporaryName(path, image, [&image](const std::string& candidate) {
        image.file = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, newFileMode);
        return image.file != noFile;
    });
}

// An unnamed file in the folder. It can be linked in only through /proc,
// which a container or a chroot may lack.
bool createUnnamed(const std::string& path, NewFile& image)
{
    if (access(selfDescriptors, X_OK) != 0) {
        return false;
    }
    image.file = open(folderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, newFileMode);
    return image.file != noFile;
}

// True when `path` names a file that the user may not write, as a plain
// truncating write would find. Root may write any file, and so replace it.
bool isProtected(const std::string& path)
{
    return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT;
}

// The replaced image's permissions, and its owner and group where the
// process may set them. A file system without modes (FAT) refuses or ignores
// this; the image is no worse for it.
void takeOverPermissions(const NewFile& image, const std::string& path)
{
    struct stat previous = {};
    if (stat(path.c_str(), &previous) != 0 || !S_ISREG(previous.st_mode)) {
        return;
    }
    const int file = static_cast<int>(image.file);
    if (fchown(file, previous.st_uid, previous.st_gid) != 0) {
        static_cast<void>(fchown(file, static_cast<uid_t>(-1), previous.st_gid));
    }
    fchmod(file, previous.st_mode & permissionBits);
}

bool linkInUnderTemporaryName(NewFile& image, const std::string& path)
{
    if (!image.temporaryPath.empty()) {
        return true;
    }
    const std::string self = std::string(selfDescriptors) + "/" + std::to_string(image.file);
    return claimTemporaryName(path, image, [&self](const std::string& candidate) {
        return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0;
    });
}

bool moveOver(NewFile& image, const std::string& path)
{
    if (rename(image.temporaryPath.c_str(), path.c_str()) != 0) {
        return false;
    }
    handlerPathSet = 0;
    image.temporaryPath.clear();
    return true;
}

// Some file systems cannot sync a folder, and say so; that is no failure,
// for the image's own sync writes its entry where it matters. Any other
// error means the device may not hold what was written. A file system that
// cannot sync a regular file cannot put the image on the device at all.
bool isUnsupportedSync(int error)
{
    return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP;
}

bool folderSyncedOrUnsupported(int folder)
{
    return fsync(folder) == 0 || isUnsupportedSync(errno);
}

// The folder, opened before the commit point so that nothing can keep its
// sync from running after the move. A folder that may not be read is no
// failure (noFile): the file's own sync under its final name writes its
// entry on ext4, xfs and FAT. False on any other error.
bool openFolder(const std::string& path, int& folder)
{
    folder = open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return folder >= 0 || errno == EACCES;
}

// The previous image, held open from before the move until the new one is
// synced under its name: FAT, exFAT and NTFS free a removed file's clusters
// when its last reference goes, and a disk that reorders writes could
// otherwise store their release before the new entry, and lose both images.
// noFile when there is no previous image; false on any other error.
bool holdPreviousImage(const std::string& path, int& previous)
{
    previous = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    return previous >= 0 || errno == ENOENT;
}

void closeUnlessNone(int file)
{
    if (file >= 0) {
        close(file);
    }
}

// After the move the image is synced again under its final name: FAT writes
// a file's directory entry with the file, not with the folder, and btrfs
// logs the file's data again only for a sync after the rename. Only then is
// the previous image let go, and the folder's sync writes its release.
CommitOutcome syncAfterMove(NewFile& image, int previous, int folder)
{
    const bool fileSynced = fsync(static_cast<int>(image.file)) == 0;
    closeUnlessNone(previous);
    const bool folderSynced = folder < 0 || folderSyncedOrUnsupported(folder);
    // Linux frees a descriptor even when its close fails, so none is retried.
    const bool folderClosed = folder < 0 || close(folder) == 0;
    const bool closed = close(static_cast<int>(image.file)) == 0;
    image.file = noFile;
    return fileSynced && folderSynced && folderClosed && closed ? CommitOutcome::committed : CommitOutcome::notWritten;
}

// Nanoseconds in 64 bits that wrap instead of overflowing for dates far from
// now: two different times still give different values.
std::int64_t wrappingNanoseconds(const timespec& time)
{
    const auto seconds = static_cast<std::uint64_t>(time.tv_sec);
    const auto nanoseconds = static_cast<std::uint64_t>(time.tv_nsec);
    return static_cast<std::int64_t>(seconds * std::uint64_t{nanosecondsPerSecond} + nanoseconds);
}

// How far `time` lies after `now`, in nanoseconds; below 0 when before.
// Dates far from now, however far, give a bound, and no overflow.
std::int64_t nanosecondsAfter(const timespec& time, const timespec& now)
{
    if (time.tv_sec > now.tv_sec + farApartSeconds) {
        return farApartSeconds * nanosecondsPerSecond;
    }
    if (time.tv_sec < now.tv_sec - farApartSeconds) {
        return -farApartSeconds * nanosecondsPerSecond;
    }
    return std::int64_t{time.tv_sec - now.tv_sec} * nanosecondsPerSecond + (time.tv_nsec - now.tv_nsec);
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

// The step in which the file system may have stamped `changed`: a later
// change within the same step gets the same stamp. A time in whole seconds
// or hundredths comes, all but surely, from a file system that keeps no
// finer ones; any other was stamped from the clock as it was.
std::int64_t stampStepNs(const timespec& changed)
{
    if (changed.tv_nsec == 0) {
        return twoSecondsNs;
    }
    return changed.tv_nsec % hundredthNs == 0 ? hundredthNs : 1;
}

std::int64_t monotonicNowNs()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * nanosecondsPerSecond + now.tv_nsec;
}

timespec timeOf(const statx_timestamp& stamp)
{
    timespec time = {};
    time.tv_sec = static_cast<time_t>(stamp.tv_sec);
    time.tv_nsec = static_cast<long>(stamp.tv_nsec);
    return time;
}

// The attributes are asked of the file system itself: FUSE and network file
// systems cache them, and a read-only FUSE mount never refreshes them.
bool readStamp(int file, FileStamp& stamp, timespec& changed)
{
    struct statx status = {};
    if (statx(file, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_CTIME,
              &status) != 0 ||
        !S_ISREG(status.stx_mode) || (status.stx_mask & STATX_SIZE) == 0) {
        return false;
    }
    stamp.length = status.stx_size;
    changed = timeOf(status.stx_ctime);
    const timespec modified = timeOf(status.stx_mtime);
    stamp.modified = wrappingNanoseconds(modified);
    stamp.changed = wrappingNanoseconds(changed);
    return true;
}

void sleepForNanoseconds(std::int64_t nanoseconds)
{
    std::this_thread::sleep_for(std::chrono::nanoseconds(nanoseconds));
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

template <std::size_t count>
bool isAmong(std::uint32_t magic, const std::uint32_t (&magics)[count])
{
    return std::find(std::begin(magics), std::end(magics), magic) != std::end(magics);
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

// Where this machine's clock stamps the file, a stamp has settled once the
// clock has left the step the stamp lies in. A stamp far in the future (a
// skewed clock) is taken as it is.
bool settledByThisClock(const timespec& changed, std::int64_t stepNs, std::int64_t tickNs, std::int64_t& pauseNs)
{
    timespec now = {};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const std::int64_t aheadNs = nanosecondsAfter(changed, now);
    pauseNs = std::max(aheadNs + stepNs, tickNs);
    return aheadNs <= -stepNs || aheadNs >= std::max(stepNs, tickNs);
}

// Where another machine's clock may have stamped the file, the two clocks
// cannot be compared; but once a whole step has passed since the stamp was
// first seen, a later change gets a later stamp, whatever that clock says.
bool settledSinceSeen(std::int64_t seenAtNs, std::int64_t stepNs, std::int64_t& pauseNs)
{
    const std::int64_t neededNs = std::max(stepNs, coarsestStampingClockNs);
    pauseNs = seenAtNs + neededNs - monotonicNowNs();
    return pauseNs <= 0;
}

} // namespace

void installInterruptHandlers()
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    // Whoever reads the report has no say over the image: a write to a
    // closed standard output fails quietly, and the run goes on.
    sigaction(SIGPIPE, &ignore, nullptr);
    // A write past a file-size limit fails with EFBIG, and is reported like
    // any other failed write, instead of killing the run silently.
    sigaction(SIGXFSZ, &ignore, nullptr);
    handleSignals();
}

void endRunNow(const char* message) noexcept
{
    blockSignals(everySignal);
    removeTemporaryNow();
    static_cast<void>(write(STDERR_FILENO, message, std::strlen(message)));
    static_cast<void>(write(STDERR_FILENO, "\n", 1));
    _exit(1);
}

HostFile openForReading(const std::string& path)
{
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// An open for reading of a file that another program holds a write lease on
// asks that program to let go; without waiting, it fails with EWOULDBLOCK.
InputOpen openForReadingWaiting(const std::string& path, HostFile& file)
{
    HoldPauses pauses;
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
InputGuard keepWritersOutWaiting(HostFile& file)
{
    const int input = static_cast<int>(file);
    const std::uint32_t fileSystem = fileSystemOf(input);
    InputGuard guard;
    guard.stampedByThisMachine = isAmong(fileSystem, localFileSystems);
    HoldPauses pauses;
    for (;;) {
        guard.leaseAskedAtNs = monotonicNowNs();
        if (takeReadLease(input)) {
            guard.kind = guard.stampedByThisMachine ? WriterGuard::keptOut : WriterGuard::keptOutThroughThisMount;
            guard.leaseTrustedForNs = readLeaseTrustedForNs();
            return guard;
        }
        if (errno != EAGAIN || isAmong(fileSystem, networkFileSystems)) {
            guard.kind = WriterGuard::notKeptOut;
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
    if (guard.kind == WriterGuard::notKeptOut) {
        return true;
    }
    return fcntl(static_cast<int>(file), F_GETLEASE) == F_RDLCK ||
           monotonicNowNs() - guard.leaseAskedAtNs < guard.leaseTrustedForNs;
}

bool stampRegularFile(HostFile file, FileStamp& stamp)
{
    timespec changed = {};
    return readStamp(static_cast<int>(file), stamp, changed);
}

// File systems stamp a change with a coarse clock, which moves once a tick,
// some of them in coarser steps still: within the step of a change, the file
// can change again without a new stamp. So a stamp counts once a later
// change would get another. The change time decides, which no user can set.
// A stamp that moves while the run waits is waited for again.
bool waitForSettledStamp(HostFile file, const InputGuard& guard, FileStamp& stamp)
{
    const std::int64_t tickNs = coarseTickNs();
    const std::int64_t startedAtNs = monotonicNowNs();
    FileStamp seen;
    std::int64_t seenAtNs = startedAtNs;
    for (bool first = true;; first = false) {
        timespec changed = {};
        if (!readStamp(static_cast<int>(file), stamp, changed)) {
            return false;
        }
        if (!first && stamp != seen) {
            seenAtNs = monotonicNowNs();
        }
        seen = stamp;
        const std::int64_t stepNs = stampStepNs(changed);
        std::int64_t pauseNs = 0;
        if (guard.stampedByThisMachine ? settledByThisClock(changed, stepNs, tickNs, pauseNs)
                                       : settledSinceSeen(seenAtNs, stepNs, pauseNs)) {
            return true;
        }
        const std::int64_t leftNs = startedAtNs + settleWaitNs - monotonicNowNs();
        if (leftNs <= 0) {
            return false;
        }
        sleepForNanoseconds(std::min(pauseNs, leftNs));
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

NewFile::~NewFile()
{
    if (file != noFile) {
        close(static_cast<int>(file));
    }
    if (!temporaryPath.empty()) {
        const SignalMask previous = blockSignals(handledSignals());
        unlink(temporaryPath.c_str());
        handlerPathSet = 0;
        restoreSignals(previous);
    }
}

bool createNewFile(NewFile& image, const std::string& path)
{
    if (isProtected(path)) {
        return false;
    }
    if (!createUnnamed(path, image) && !createNamedTemporary(path, image)) {
        return false;
    }
    takeOverPermissions(image, path);
    return true;
}

bool appendToNewFile(NewFile& image, const char* data, std::size_t length)
{
    const int file = static_cast<int>(image.file);
    const off_t start = lseek(file, 0, SEEK_CUR);
    for (std::size_t left = length; left > 0;) {
        const ssize_t written = write(file, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // Only a hint: a write-back error shows in the sync that follows.
    if (start >= 0) {
        sync_file_range(file, start, static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
    }
    return true;
}

// Everything that can fail for want of memory or descriptors comes before
// the move, so that nothing can end the run with the image moved but not yet
// synced.
CommitOutcome commitNewFile(NewFile& image, const std::string& path)
{
    int folder = noFile;
    int previous = noFile;
    if (!openFolder(path, folder)) {
        return CommitOutcome::notPlaced;
    }
    if (fdatasync(static_cast<int>(image.file)) != 0) {
        closeUnlessNone(folder);
        return CommitOutcome::notWritten;
    }
    if (!holdPreviousImage(path, previous)) {
        closeUnlessNone(folder);
        return CommitOutcome::notPlaced;
    }
    // The commit point. The signals stay blocked until the process exits.
    blockSignals(everySignal);
    if (!linkInUnderTemporaryName(image, path) || !moveOver(image, path)) {
        closeUnlessNone(previous);
        closeUnlessNone(folder);
        return CommitOutcome::notPlaced;
    }
    return syncAfterMove(image, previous, folder);
}
