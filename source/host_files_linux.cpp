// The host file calls on Linux.
//
// The new image's life, and what a signal handler may see in each state:
//
//   unnamed     An O_TMPFILE file in the target's folder, while its bytes are
//               written. A killed run leaves nothing: the kernel frees it.
//               There is nothing for the handler to remove.
//   temporary   BIOSRom.bin.<pid>-<n>.tmp, where the folder takes no unnamed
//               file (FAT, some FUSE and network file systems) or /proc is
//               missing. The name is claimed with the terminating signals
//               blocked, and the handler learns it only once the file is the
//               run's own, so it never removes a file that another created.
//               An interrupting signal removes it, then ends the run.
//   committing  From the moment the synced image starts to take its final
//               name, every catchable signal stays blocked until the process
//               exits: no handler runs, and an interrupt comes too late. The
//               image is linked in under a temporary name if it has none,
//               renamed over the target, and synced again under that name.
//   done        Moved over the target, or closed and removed by the owner's
//               destructor. The handler has nothing to remove.
//
// Only a SIGKILL, or a power cut, in the moment between the link and the
// rename can leave the named temporary behind.

#include "host_files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What a plain create gives: read and write for all, less the umask.
constexpr mode_t newFileMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
constexpr mode_t permissionBits = S_IRWXU | S_IRWXG | S_IRWXO;

// Where the process's open files have names, one for each descriptor.
constexpr const char* selfDescriptors = "/proc/self/fd";

// Names tried for the temporary image before giving up.
constexpr int temporaryNameAttempts = 100;

// A file that goes on changing for this many ticks of the coarse clock is
// not read.
constexpr int settleAttempts = 100;

// The signals whose default action ends the process and that a user or the
// system sends to end it: each removes the named temporary first. Faults
// (SIGSEGV and the like) keep their default, and SIGXFSZ is ignored.
constexpr int terminatingSignals[] = {
    SIGHUP,    SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSYS
    SIGSYS,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The named temporary that an interrupting signal removes. A fixed buffer,
// because the handler may do nothing but async-signal-safe calls; it is set
// and cleared only while the terminating signals are blocked.
char pendingPath[4096];
volatile std::sig_atomic_t pendingPathSet = 0;

sigset_t terminatingSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signalNumber : terminatingSignals) {
        sigaddset(&set, signalNumber);
    }
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) {
        sigaddset(&set, signalNumber);
    }
    return set;
}

extern "C" void removePendingAndDie(int signalNumber)
{
    if (pendingPathSet != 0) {
        unlink(pendingPath);
    }
    // The signal, blocked until the handler returns, then ends the process
    // as it would have without a handler.
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

// A signal that was ignored when the run started stays ignored, as a nohup
// run expects. A write past a file-size limit fails with EFBIG, and is
// reported like any other failed write, instead of killing the run silently.
void guardAgainstSignals()
{
    static bool guarded = false;
    if (guarded) {
        return;
    }
    guarded = true;
    struct sigaction removal = {};
    removal.sa_handler = removePendingAndDie;
    removal.sa_mask = terminatingSignalSet();
    for (int signalNumber = 1; signalNumber <= SIGRTMAX; ++signalNumber) {
        struct sigaction previous = {};
        if (sigismember(&removal.sa_mask, signalNumber) == 1 && sigaction(signalNumber, nullptr, &previous) == 0 &&
            previous.sa_handler != SIG_IGN) {
            sigaction(signalNumber, &removal, nullptr);
        }
    }
    signal(SIGXFSZ, SIG_IGN);
}

sigset_t blockTerminatingSignals()
{
    const sigset_t set = terminatingSignalSet();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &set, &previous);
    return previous;
}

void restoreSignals(const sigset_t& previous)
{
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Called with the terminating signals blocked.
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
        const sigset_t previous = blockTerminatingSignals();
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
bool syncedOrUnsupported(int file)
{
    return fsync(file) == 0 || errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP;
}

// A folder that may not be opened for reading is no failure: the file's own
// sync under its final name has written its entry on ext4, xfs and FAT.
bool syncFolder(const std::string& path)
{
    const int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return true;
    }
    const bool synced = syncedOrUnsupported(folder);
    return close(folder) == 0 && synced;
}

// After the move the image is synced again under its final name: FAT writes
// a file's directory entry with the file, not with the folder, and btrfs
// logs the file's data again only for a sync after the rename.
CommitOutcome makeMoveLast(NewFile& image, const std::string& folder)
{
    const bool synced = syncedOrUnsupported(static_cast<int>(image.file)) && syncFolder(folder);
    // Linux frees the descriptor even when close fails, so it is never retried.
    const bool closed = close(static_cast<int>(image.file)) == 0;
    image.file = noFile;
    return synced && closed ? CommitOutcome::committed : CommitOutcome::notWritten;
}

std::int64_t nanosecondsOf(const timespec& time)
{
    constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;
    return std::int64_t{time.tv_sec} * nanosecondsPerSecond + time.tv_nsec;
}

timespec coarseClock()
{
    timespec now = {};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

bool readStamp(int file, FileStamp& stamp)
{
    struct stat status = {};
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
        return false;
    }
    stamp.length = static_cast<std::uint64_t>(status.st_size);
    stamp.modified = nanosecondsOf(status.st_mtim);
    stamp.changed = nanosecondsOf(status.st_ctim);
    return true;
}

} // namespace

HostFile openForReading(const std::string& path)
{
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// File systems stamp a change with the kernel's coarse clock, which moves
// once a tick: in the tick of a change, the file can change again without a
// new stamp. So a stamp of the current tick counts only once the clock has
// moved on. A stamp far in the future (a skewed clock, an unpacker's dates)
// is taken as it is.
bool stampRegularFile(HostFile file, FileStamp& stamp)
{
    timespec tick = {};
    clock_getres(CLOCK_REALTIME_COARSE, &tick);
    for (int attempt = 0; attempt < settleAttempts; ++attempt) {
        if (!readStamp(static_cast<int>(file), stamp)) {
            return false;
        }
        const std::int64_t now = nanosecondsOf(coarseClock());
        const std::int64_t latest = std::max(stamp.modified, stamp.changed);
        if (latest < now || latest >= now + nanosecondsOf(tick)) {
            return true;
        }
        nanosleep(&tick, nullptr);
    }
    return false;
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
        const sigset_t previous = blockTerminatingSignals();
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
    guardAgainstSignals();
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

// Everything that allocates comes before the move, so that no failed
// allocation can end the run with the image moved but not yet synced.
CommitOutcome commitNewFile(NewFile& image, const std::string& path)
{
    const std::string folder = folderOf(path);
    if (fdatasync(static_cast<int>(image.file)) != 0) {
        return CommitOutcome::notWritten;
    }
    // The commit point. The signals stay blocked until the process exits.
    sigset_t everySignal;
    sigfillset(&everySignal);
    sigprocmask(SIG_BLOCK, &everySignal, nullptr);
    if (!linkInUnderTemporaryName(image, path) || !moveOver(image, path)) {
        return CommitOutcome::notPlaced;
    }
    return makeMoveLast(image, folder);
}
