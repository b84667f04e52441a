#include "package_files.h"

#include "host_files.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <new>
#include <span>

namespace {

// The image goes out in pieces of this size, and the disk starts writing
// each piece as soon as it is written: the sync at the end then has little
// left to wait for.
constexpr std::size_t writePieceLength = std::size_t{8} << 20;

// False on an error or an early end of the file.
bool readFully(HostFile file, char* data, std::size_t length)
{
    while (length > 0) {
        const std::ptrdiff_t count = readSome(file, data, std::min(length, maxTransferLength));
        if (count <= 0) {
            return false;
        }
        data += count;
        length -= static_cast<std::size_t>(count);
    }
    return true;
}

// Sizes the buffer for a file of `length` bytes; false when it cannot be held.
// On a 32-bit host a file can be longer than any buffer. A template, so that
// the count's conversion, which narrows there, is not flagged as a useless
// cast on a 64-bit host, where both types are one.
template <class Buffer>
bool resizeForFile(Buffer& buffer, std::uint64_t length)
{
    if (length > buffer.max_size()) {
        return false;
    }
    try {
        buffer.resize(static_cast<typename Buffer::size_type>(length));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// A file that another program rewrites while it is read would give bytes of
// neither version. So writers are kept out for the read where the host can,
// the stamp decides wherever some writer may not be, and the file must be
// the same before and after the read in any case.
bool readOpenFile(HostFile& file, PackageBuffer& buffer, WaitBudget& waits)
{
    const InputGuard guard = keepWritersOutWaiting(file, waits);
    if (guard.kind == WriterGuard::stillWritten) {
        return false;
    }
    FileStamp before;
    FileStamp after;
    const bool settled =
        stampCanMove(guard.kind) ? waitForSettledStamp(file, guard, before, waits) : readRegularFileStamp(file, before);
    return settled && resizeForFile(buffer, before.length) && readFully(file, buffer.data(), buffer.size()) &&
           readRegularFileStamp(file, after) && after == before && guardStillHolds(file, guard);
}

bool writeImage(NewFile& image, const char* data, std::size_t length)
{
    for (std::size_t written = 0; written < length;) {
        const std::size_t piece = std::min(length - written, writePieceLength);
        if (!appendToNewFile(image, data + written, piece)) {
            return false;
        }
        written += piece;
    }
    return true;
}

bool failToOpenOutput(const std::string& path)
{
    std::cerr << "Failed to open output file: " << path << std::endl;
    return false;
}

bool failToWriteOutput(const std::string& path)
{
    std::cerr << "Failed to write to output file: " << path << std::endl;
    return false;
}

} // namespace

bool readFileToBuffer(const std::string& path, PackageBuffer& buffer)
{
    HostFile file = noFile;
    // The waits for others over the input share one budget.
    WaitBudget waits;
    const InputOpen opening = openForReadingWaiting(path, file, waits);
    if (opening == InputOpen::failed) {
        std::cerr << "Failed to open file: " << path << std::endl;
        return false;
    }
    // A file that another program still holds is not read, as one that it
    // holds open for writing.
    const bool loaded = opening == InputOpen::opened && readOpenFile(file, buffer, waits);
    // Everything needed is in memory by now: closing a file that was only
    // read cannot lose data.
    if (opening == InputOpen::opened) {
        closeInput(file);
    }
    if (!loaded) {
        std::cerr << "Failed to read file: " << path << std::endl;
    }
    return loaded;
}

// Whatever the image leaves behind on a failure goes with it, once the
// message is out.
bool writeRangeToFile(const std::string& path, const PackageBuffer& buffer, std::size_t start, std::size_t end)
{
    if (start >= end || end > buffer.size()) {
        std::cerr << "Invalid start or end position." << std::endl;
        return false;
    }
    NewFile image;
    if (!createNewFile(image, path)) {
        return failToOpenOutput(path);
    }
    const std::span<const char> written(buffer.data() + start, end - start);
    if (!writeImage(image, written.data(), written.size())) {
        return failToWriteOutput(path);
    }
    const CommitOutcome outcome = commitNewFile(image, path, written);
    if (outcome == CommitOutcome::notWritten) {
        return failToWriteOutput(path);
    }
    if (outcome == CommitOutcome::notPlaced) {
        return failToOpenOutput(path);
    }
    return true;
}
