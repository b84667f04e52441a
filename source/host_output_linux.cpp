// The host file calls on Linux that write the output: the new image, its
// commit, and the signals that may end a run.
//
// The new image's life, what marks each state, and what a signal handler
// may see in it:
//
//   unnamed     An O_TMPFILE file in the target's folder, while its bytes are
//               written, synced and read back: NewFile::file is open,
//               NewFile::temporaryPath is empty, and so is
//               handlerTemporaryPath (handlerPathSet is 0).
//               A killed run leaves nothing: the kernel frees the file. The
//               handler has nothing to remove.
//   temporary   BIOSRom.bin.<pid>-<n>.tmp, where the folder takes no unnamed
//               file (FAT, some FUSE and network file systems), is not on a
//               local file system, or /proc is missing: temporaryPath and handlerTemporaryPath hold the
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

#include "file_status_linux.h"
#include "host_shared.h"
#include "input_policy_linux.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <new>
#include <numeric>
#include <span>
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

// The temporary's name, given to the image and to the handler together, and
// taken from both together. Called with the handled signals blocked, so that
// a handler never sees the one without the other.
void setTemporaryName(NewFile& image, std::string&& name)
{
    std::memcpy(handlerTemporaryPath, name.c_str(), name.size() + 1);
    handlerPathSet = 1;
    // A move cannot fail, as an allocation could with the signals blocked
    // and the name not yet known to the owner.
    image.temporaryPath = std::move(name);
}

void clearTemporaryName(NewFile& image)
{
    handlerPathSet = 0;
    image.temporaryPath.clear();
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
            setTemporaryName(image, std::move(candidate));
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
        image.file = open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, newFileMode);
        return image.file != noFile;
    });
}

// Whether an unnamed file on the open file's file system is one that a
// link names and a rename moves: so it is where only this kernel writes the
// folder. Linux 7.2's SMB client makes an unnamed file as a hidden file on
// the server, which the rename of its link leaves hidden and the close
// deletes: the image would be gone after the success line.
bool keepsUnnamedFiles(int file)
{
    struct statfs fileSystem = {};
    return fstatfs(file, &fileSystem) == 0 &&
           kindOfMagic(static_cast<std::uint32_t>(fileSystem.f_type)) == FileSystemKind::local;
}

// An unnamed file in the folder. It can be linked in only through /proc,
// which a container or a chroot may lack.
bool createUnnamed(const std::string& path, NewFile& image)
{
    if (access(selfDescriptors, X_OK) != 0) {
        return false;
    }
    const int file = open(folderOf(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, newFileMode);
    if (file < 0) {
        return false;
    }
    if (!keepsUnnamedFiles(file)) {
        close(file);
        return false;
    }
    image.file = file;
    return true;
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
    FileStatus previous;
    if (!readPathStatus(path.c_str(), previous) || !S_ISREG(previous.mode)) {
        return;
    }
    const int file = static_cast<int>(image.file);
    if (fchown(file, previous.owner, previous.group) != 0) {
        static_cast<void>(fchown(file, static_cast<uid_t>(-1), previous.group));
    }
    fchmod(file, previous.mode & permissionBits);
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
    clearTemporaryName(image);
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

// One read at `offset` of at most a piece; an interrupted call is repeated.
std::ptrdiff_t readPieceAt(int file, std::size_t offset, char* piece)
{
    for (;;) {
        const ssize_t count = pread(file, piece, readBackPieceLength, static_cast<off_t>(offset));
        if (count >= 0 || errno != EINTR) {
            return count;
        }
    }
}

// The synced image read back from the device, past the page cache, and
// compared with the bytes it was given. Its cached pages are clean after the
// sync, and the advice drops them all; the reads then fill the cache afresh
// from the device. That was measured against a second descriptor opened
// with O_DIRECT, in the C baseline of bench/: it took 4 to 27 % less time
// on ext4, at 32 MiB and at 256 MiB, for the kernel reads ahead, where
// O_DIRECT waits for each piece in turn. It also needs no
// aligned buffer, no reopen of an unnamed file through /proc, and no file
// system that takes O_DIRECT.
//
// What this sees: a device or a store (a FUSE file system, a network
// server) that acknowledged writes but kept other bytes, or none, or put
// them where others overwrote them (a stick smaller than it claims). What
// it cannot see: a device that answers from a cache of its own what it will
// lose in a power cut; a server that answers from its memory what its disk
// did not keep; a page that the kernel keeps in spite of the advice, which
// answers 0 all the same. tmpfs and ramfs have no device, so there the read
// comes from memory, and shows only that the bytes are in memory.
bool readsBackFromDevice(const NewFile& image, std::span<const char> written)
{
    const int file = static_cast<int>(image.file);
    if (posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED) != 0) {
        return false;
    }
    const std::unique_ptr<char[]> piece(new (std::nothrow) char[readBackPieceLength]);
    return piece != nullptr && readsBackAs(written, piece.get(), [file](std::size_t offset, char* data) {
               return readPieceAt(file, offset, data);
           });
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

NewFile::~NewFile()
{
    if (file != noFile) {
        close(static_cast<int>(file));
    }
    if (!temporaryPath.empty()) {
        const SignalMask previous = blockSignals(handledSignals());
        unlink(temporaryPath.c_str());
        clearTemporaryName(*this);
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
CommitOutcome commitNewFile(NewFile& image, const std::string& path, std::span<const char> written)
{
    int folder = noFile;
    int previous = noFile;
    if (!openFolder(path, folder)) {
        return CommitOutcome::notPlaced;
    }
    // A signal during the read-back still removes a named temporary.
    if (fdatasync(static_cast<int>(image.file)) != 0 || !readsBackFromDevice(image, written)) {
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
