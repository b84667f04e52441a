// The host file calls on Linux.
//
// The new image's life, and what a signal handler may see in each state:
//
//   unnamed     An O_TMPFILE file in the target's folder, while its bytes are
//               written. A killed run leaves nothing: the kernel frees it.
//               There is nothing for the handler to remove.
//   temporary   BIOSRom.bin.<pid>-<n>.tmp, where the folder takes no unnamed
//               file (FAT, some FUSE and network file systems) or /proc is
//               missing. The name is claimed with the handled signals
//               blocked, and the handler learns it only once the file is the
//               run's own, so it never removes a file that another created.
//               An interrupting signal, or a fault, removes it, then ends
//               the run as it would have ended without a handler.
//   committing  From the moment the synced image starts to take its final
//               name, every signal stays blocked until the process exits,
//               the two that the C library keeps for itself among them: no
//               handler runs, and an interrupt comes too late. The image is
//               linked in under a temporary name if it has none, renamed
//               over the target, and synced again under that name.
//   done        Moved over the target, or closed and removed by the owner's
//               destructor. The handler has nothing to remove.
//
// Only a SIGKILL, or a power cut, in the moment between the link and the
// rename can leave the named temporary behind.
//
// The signal masks are set with the raw system call: the C library's calls
// skip signals 32 and 33 without a word, and even a mask restored with them
// unblocks those two again. That is safe in this single-threaded program,
// which uses neither thread cancellation nor set*id.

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

// Names tried for the temporary image before giving up.
constexpr int temporaryNameAttempts = 100;

// The longest tick a kernel has (HZ=100), for a clock that reports none.
constexpr long longestTickNs = 10'000'000;
// The steps in which file systems with coarse times stamp a change: FAT and
// exFAT keep hundredths of a second, ext2 with small inodes and HFS+ whole
// seconds, and FAT's write time two seconds.
constexpr std::int64_t hundredthNs = 10'000'000;
constexpr std::int64_t twoSecondsNs = 2'000'000'000;
// Times further apart than this are far apart, whatever their nanoseconds.
constexpr time_t farApartSeconds = 1000;

constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;
constexpr std::int64_t nanosecondsPerMillisecond = 1'000'000;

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
// the handler may do nothing but async-signal-safe calls; it is set and
// cleared only while the handled signals are blocked.
char pendingPath[4096];
volatile std::sig_atomic_t pendingPathSet = 0;

// The lease on the input: when it was asked for, on the monotonic clock, and
// how long the kernel lets a writer wait for it. One input is read at a time.
std::int64_t leaseAskedAtNs = 0;
std::int64_t leaseBreakTimeNs = 0;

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

extern "C" void removePendingAndDie(int signalNumber)
{
    // No other handler runs from here on, not even for signals 32 and 33.
    blockSignals(everySignal);
    if (pendingPathSet != 0) {
        unlink(pendingPath);
    }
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
// refuses, get a copy of that action through the raw call.
void handleSignals()
{
    struct sigaction removal = {};
    removal.sa_handler = removePendingAndDie;
    sigfillset(&removal.sa_mask);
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
void setPendingPath(const std::string& path)
{
    std::memcpy(pendingPath, path.c_str(), path.size() + 1);
    pendingPathSet = 1;
}

std::string folderOf(const std::string& path)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

std::string temporaryName(const std::string& path, int attempt)
{
    return path + "." + std::to_string(getpid()) + "-" + std::to_string(attempt) + ".tmp";
}

// Tries the temporary names beside `path` in turn, skipping those already
// taken, until `claim` makes one of them the new file's.
template <class Claim>
bool claimTemporaryName(const std::string& path, NewFile& image, Claim claim)
{
    for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt) {
        std::string candidate = temporaryName(path, attempt);
        if (candidate.size() >= sizeof pendingPath) {
            return false;
        }
        const SignalMask previous = blockSignals(handledSignals());
        const bool claimed = claim(candidate);
        const int claimError = errno;
        if (claimed) {
            setPendingPath(candidate);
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
    pendingPathSet = 0;
    image.temporaryPath.clear();
    return true;
}

// A sync that the file system does not offer is no failure; any other error
// means the device may not hold what was written.
bool isUnsupportedSync(int error)
{
    return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP;
}

bool dataSyncedOrUnsupported(int file)
{
    return fdatasync(file) == 0 || isUnsupportedSync(errno);
}

bool syncedOrUnsupported(int file)
{
    return fsync(file) == 0 || isUnsupportedSync(errno);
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
    const bool fileSynced = syncedOrUnsupported(static_cast<int>(image.file));
    closeUnlessNone(previous);
    const bool folderSynced = folder < 0 || syncedOrUnsupported(folder);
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

bool readStamp(int file, FileStamp& stamp, timespec& changed)
{
    struct stat status = {};
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
        return false;
    }
    stamp.length = static_cast<std::uint64_t>(status.st_size);
    stamp.modified = wrappingNanoseconds(status.st_mtim);
    stamp.changed = wrappingNanoseconds(status.st_ctim);
    changed = status.st_ctim;
    return true;
}

void sleepForNanoseconds(std::int64_t nanoseconds)
{
    std::this_thread::sleep_for(std::chrono::nanoseconds(nanoseconds));
}

// 0 when the setting cannot be read: then only a lease that no writer has
// asked for counts.
std::int64_t readLeaseBreakTimeNs()
{
    std::FILE* setting = std::fopen(leaseBreakTimeSetting, "re");
    if (setting == nullptr) {
        return 0;
    }
    long seconds = 0;
    const std::int64_t breakTime =
        std::fscanf(setting, "%ld", &seconds) == 1 && seconds > 0 ? std::int64_t{seconds} * nanosecondsPerSecond : 0;
    std::fclose(setting);
    return breakTime;
}

bool takeReadLease(int file)
{
    return fcntl(file, F_SETSIG, leaseBreakSignal) == 0 && fcntl(file, F_SETLEASE, F_RDLCK) == 0;
}

} // namespace

void guardTheRun()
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
    if (pendingPathSet != 0) {
        unlink(pendingPath);
    }
    static_cast<void>(write(STDERR_FILENO, message, std::strlen(message)));
    static_cast<void>(write(STDERR_FILENO, "\n", 1));
    _exit(1);
}

HostFile openForReading(const std::string& path)
{
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// The kernel grants a read lease only while no one has the file open for
// writing; while it is held, an open for writing or a truncation waits until
// it is let go, when the file is closed, or until the kernel's lease-break
// time has passed. The owner of the file, and a process with CAP_LEASE, may
// take one, on the file systems that offer leases.
WriterGuard keepWritersOutWaiting(HostFile& file)
{
    const int input = static_cast<int>(file);
    unsigned pause = firstHoldPauseMs;
    unsigned paused = 0;
    for (;;) {
        leaseAskedAtNs = monotonicNowNs();
        if (takeReadLease(input)) {
            leaseBreakTimeNs = readLeaseBreakTimeNs();
            return WriterGuard::keptOut;
        }
        if (errno != EAGAIN) {
            return WriterGuard::notKeptOut;
        }
        if (paused >= holdWaitMs) {
            return WriterGuard::stillWritten;
        }
        const unsigned next = std::min(pause, holdWaitMs - paused);
        sleepForNanoseconds(std::int64_t{next} * nanosecondsPerMillisecond);
        paused += next;
        pause = std::min(2 * pause, longestHoldPauseMs);
    }
}

// A lease still held whole has kept every writer out. One that a writer has
// asked for is taken back only after the lease-break time, which the kernel
// counts from that request, after the lease was granted: until then the
// writer has written nothing.
bool writersStillKeptOut(HostFile file)
{
    return fcntl(static_cast<int>(file), F_GETLEASE) == F_RDLCK ||
           monotonicNowNs() - leaseAskedAtNs < leaseBreakTimeNs - nanosecondsPerSecond;
}

bool stampRegularFile(HostFile file, FileStamp& stamp)
{
    timespec changed = {};
    return readStamp(static_cast<int>(file), stamp, changed);
}

// File systems stamp a change with the kernel's coarse clock, which moves
// once a tick, some of them in coarser steps still: within the step of a
// change, the file can change again without a new stamp. So a stamp counts
// once the clock has left its step. The change time decides, which no user
// can set; a stamp far in the future (a skewed clock) is taken as it is.
bool waitForSettledStamp(HostFile file, FileStamp& stamp)
{
    const std::int64_t tickNs = coarseTickNs();
    for (std::int64_t waitedNs = 0;;) {
        timespec changed = {};
        if (!readStamp(static_cast<int>(file), stamp, changed)) {
            return false;
        }
        timespec now = {};
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        const std::int64_t stepNs = stampStepNs(changed);
        const std::int64_t aheadNs = nanosecondsAfter(changed, now);
        if (aheadNs <= -stepNs || aheadNs >= std::max(stepNs, tickNs)) {
            return true;
        }
        if (waitedNs >= std::int64_t{holdWaitMs} * nanosecondsPerMillisecond) {
            return false;
        }
        const std::int64_t pauseNs = std::max(aheadNs + stepNs, tickNs);
        sleepForNanoseconds(pauseNs);
        waitedNs += pauseNs;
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
        pendingPathSet = 0;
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
    if (!dataSyncedOrUnsupported(static_cast<int>(image.file))) {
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
