// The host file calls on Linux.

#include "host_files.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What a plain create gives: read and write for all, less the umask.
constexpr mode_t newFileMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

// Where the process's open files have names, one for each descriptor.
constexpr const char* selfDescriptors = "/proc/self/fd";

// Names tried for the temporary image before giving up.
constexpr int temporaryNameAttempts = 100;

// The named temporary that an interrupting signal removes. A fixed buffer,
// because the handler may do nothing but async-signal-safe calls.
char pendingPath[4096];
volatile std::sig_atomic_t pendingPathSet = 0;

constexpr int interruptingSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void removePendingAndDie(int signalNumber)
{
    if (pendingPathSet != 0) {
        unlink(pendingPath);
    }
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
    for (const int signalNumber : interruptingSignals) {
        struct sigaction previous = {};
        if (sigaction(signalNumber, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
            signal(signalNumber, removePendingAndDie);
        }
    }
    signal(SIGXFSZ, SIG_IGN);
}

bool setPendingPath(const std::string& path)
{
    pendingPathSet = 0;
    if (path.size() >= sizeof pendingPath) {
        return false;
    }
    std::memcpy(pendingPath, path.c_str(), path.size() + 1);
    pendingPathSet = 1;
    return true;
}

void clearPendingPath()
{
    pendingPathSet = 0;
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
// taken, until `claim` makes one of them the new file's. The signal handler
// knows each name before the file can have it.
template <class Claim>
bool claimTemporaryName(const std::string& path, NewFile& image, Claim claim)
{
    for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt) {
        const std::string candidate = temporaryName(path, attempt);
        if (!setPendingPath(candidate)) {
            return false;
        }
        if (claim(candidate)) {
            image.temporaryPath = candidate;
            return true;
        }
        clearPendingPath();
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// The fallback where the file system has no unnamed files (FAT, some network
// and FUSE file systems): a new file under a name no other file has.
bool createNamedTemporary(const std::string& path, NewFile& image)
{
    return claimTemporaryName(path, image, [&image](const std::string& candidate) {
        image.file = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, newFileMode);
        return image.file != noFile;
    });
}

} // namespace

HostFile openForReading(const std::string& path)
{
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

bool regularFileLength(HostFile file, std::uint64_t& length)
{
    struct stat status = {};
    if (fstat(static_cast<int>(file), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
        return false;
    }
    length = static_cast<std::uint64_t>(status.st_size);
    return true;
}

void closeInput(HostFile file)
{
    close(static_cast<int>(file));
}

std::ptrdiff_t readSome(HostFile file, char* data, std::size_t count)
{
    ssize_t result = 0;
    do {
        result = read(static_cast<int>(file), data, count);
    } while (result < 0 && errno == EINTR);
    return result;
}

std::ptrdiff_t writeSome(HostFile file, const char* data, std::size_t count)
{
    ssize_t result = 0;
    do {
        result = write(static_cast<int>(file), data, count);
    } while (result < 0 && errno == EINTR);
    return result;
}

// An unnamed file in the folder, which the kernel frees if the run dies
// before it is linked in. It can be linked in only through /proc, which a
// container or a chroot may lack.
bool createNewFileBeside(const std::string& path, NewFile& image)
{
    guardAgainstSignals();
    if (access(selfDescriptors, X_OK) == 0) {
        const int file = open(folderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, newFileMode);
        if (file >= 0) {
            image.file = file;
            return true;
        }
    }
    return createNamedTemporary(path, image);
}

void startWriteBack(const NewFile& image, std::uint64_t offset, std::size_t length)
{
    // Only a hint: a write-back error shows in the sync that follows.
    sync_file_range(static_cast<int>(image.file), static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
}

bool syncNewFile(const NewFile& image)
{
    return fdatasync(static_cast<int>(image.file)) == 0;
}

bool nameNewFile(NewFile& image, const std::string& path)
{
    if (!image.temporaryPath.empty()) {
        return true;
    }
    const std::string self = std::string(selfDescriptors) + "/" + std::to_string(image.file);
    return claimTemporaryName(path, image, [&self](const std::string& candidate) {
        return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0;
    });
}

bool closeNewFile(NewFile& image)
{
    // Linux frees the descriptor even when close fails, so it is never retried.
    const bool closed = close(static_cast<int>(image.file)) == 0;
    image.file = noFile;
    return closed;
}

bool moveNewFileOver(NewFile& image, const std::string& path)
{
    if (rename(image.temporaryPath.c_str(), path.c_str()) != 0) {
        return false;
    }
    clearPendingPath();
    image.temporaryPath.clear();
    return true;
}

void syncFolderOf(const std::string& path)
{
    const int folder = open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
}

void discardNewFile(NewFile& image)
{
    if (image.file != noFile) {
        close(static_cast<int>(image.file));
        image.file = noFile;
    }
    if (!image.temporaryPath.empty()) {
        unlink(image.temporaryPath.c_str());
        image.temporaryPath.clear();
    }
    clearPendingPath();
}
