#include "package_files.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// One read or write call moves at most this much: Windows takes an unsigned
// int count, and Linux moves less than 2 GiB per call.
constexpr std::size_t maxTransferLength = std::size_t{1} << 30;

// Names tried for the temporary image before giving up.
constexpr int temporaryNameAttempts = 100;

#if defined(_WIN32)
using TransferCount = unsigned int;
// Binary mode: no newline translation, no end at a Ctrl-Z byte.
constexpr int readFlags = O_RDONLY | O_BINARY;
constexpr int createFlags = O_WRONLY | O_CREAT | O_EXCL | O_BINARY;
constexpr int newFileMode = _S_IREAD | _S_IWRITE;

std::int64_t seekTo(int file, int origin)
{
    return _lseeki64(file, 0, origin);
}

int processId()
{
    return _getpid();
}
#else
using TransferCount = std::size_t;
constexpr int readFlags = O_RDONLY;
constexpr int createFlags = O_WRONLY | O_CREAT | O_EXCL;
// What a plain create gives: read and write for all, less the umask.
constexpr mode_t newFileMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

std::int64_t seekTo(int file, int origin)
{
    return lseek(file, 0, origin);
}

int processId()
{
    return getpid();
}
#endif

#if defined(MADV_HUGEPAGE)
constexpr std::size_t hugePageLength = std::size_t{2} << 20;

std::size_t roundUpToHugePages(std::size_t length)
{
    return (length + hugePageLength - 1) / hugePageLength * hugePageLength;
}

bool fitsHugePages(std::size_t length)
{
    return length >= hugePageLength && length <= SIZE_MAX - hugePageLength;
}
#endif

TransferCount transferLength(std::size_t remaining)
{
    return static_cast<TransferCount>(remaining < maxTransferLength ? remaining : maxTransferLength);
}

// Calls `transfer` (a read or a write of at most one call's worth) until
// `length` bytes have moved; false on an error or an early end of file.
template <class Byte, class Transfer>
bool transferFully(Byte* data, std::size_t length, Transfer transfer)
{
    while (length > 0) {
        const auto count = transfer(data, transferLength(length));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        data += count;
        length -= static_cast<std::size_t>(count);
    }
    return true;
}

bool readFully(int file, char* data, std::size_t length)
{
    return transferFully(data, length, [file](char* at, TransferCount count) { return read(file, at, count); });
}

bool writeFully(int file, const char* data, std::size_t length)
{
    return transferFully(data, length, [file](const char* at, TransferCount count) { return write(file, at, count); });
}

// Sizes the buffer for a file of `length` bytes; false when it cannot be held.
bool resizeForFile(PackageBuffer& buffer, std::int64_t length)
{
    if (length < 0 || static_cast<std::uint64_t>(length) > buffer.max_size()) {
        return false;
    }
    try {
        buffer.resize(static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Linux opens a directory for reading, and a seek to its end answers a
// length that means nothing (on ext4, the largest file offset).
bool isDirectory(int file)
{
    struct stat status = {};
    return fstat(file, &status) == 0 && S_ISDIR(status.st_mode);
}

bool readOpenFile(int file, PackageBuffer& buffer)
{
    if (isDirectory(file)) {
        return false;
    }
    const std::int64_t length = seekTo(file, SEEK_END);
    return seekTo(file, SEEK_SET) == 0 && resizeForFile(buffer, length) &&
           readFully(file, buffer.data(), buffer.size());
}

// Creates a new file beside `path`, under a name no other file has, and sets
// `temporaryPath` to it. Answers the open file, or -1.
int createTemporaryBeside(const std::string& path, std::string& temporaryPath)
{
    for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt) {
        temporaryPath = path + "." + std::to_string(processId()) + "-" + std::to_string(attempt) + ".tmp";
        const int file = open(temporaryPath.c_str(), createFlags, newFileMode);
        if (file >= 0 || errno != EEXIST) {
            return file;
        }
    }
    return -1;
}

} // namespace

// On Linux, aligned to huge pages and a whole number of them long, so that
// every page of a large buffer can be a huge one. Where the host has no
// transparent huge pages, madvise fails and the memory stays as it is.
char* allocatePackageMemory(std::size_t length) noexcept
{
#if defined(MADV_HUGEPAGE)
    if (fitsHugePages(length)) {
        const std::size_t rounded = roundUpToHugePages(length);
        void* memory = std::aligned_alloc(hugePageLength, rounded);
        if (memory != nullptr) {
            madvise(memory, rounded, MADV_HUGEPAGE);
        }
        return static_cast<char*>(memory);
    }
#endif
    return static_cast<char*>(std::malloc(length));
}

void freePackageMemory(char* memory) noexcept
{
    std::free(memory);
}

bool readFileToBuffer(const std::string& path, PackageBuffer& buffer)
{
    const int file = open(path.c_str(), readFlags);
    if (file < 0) {
        std::cerr << "Failed to open file: " << path << std::endl;
        return false;
    }
    const bool loaded = readOpenFile(file, buffer);
    // Everything needed is in memory by now: closing a file that was only
    // read cannot lose data.
    close(file);
    if (!loaded) {
        std::cerr << "Failed to read file: " << path << std::endl;
    }
    return loaded;
}

bool writeRangeToFile(const std::string& path, const PackageBuffer& buffer, std::size_t start, std::size_t end)
{
    if (start >= end || end > buffer.size()) {
        std::cerr << "Invalid start or end position." << std::endl;
        return false;
    }
    std::string temporaryPath;
    const int file = createTemporaryBeside(path, temporaryPath);
    if (file < 0) {
        std::cerr << "Failed to open output file: " << path << std::endl;
        return false;
    }
    const bool written = writeFully(file, buffer.data() + start, end - start);
    // A close can report a write that failed late, so it counts as part of it.
    const bool closed = close(file) == 0;
    if (!written || !closed) {
        std::remove(temporaryPath.c_str());
        std::cerr << "Failed to write to output file: " << path << std::endl;
        return false;
    }
    // Replaces an existing file at once, on Windows too.
    std::error_code renameError;
    std::filesystem::rename(temporaryPath, path, renameError);
    if (renameError) {
        std::remove(temporaryPath.c_str());
        std::cerr << "Failed to open output file: " << path << std::endl;
        return false;
    }
    return true;
}
