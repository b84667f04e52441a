#include "package_files.h"

#include "host_files.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>

namespace {

// One read call moves at most this much: Windows takes a 32-bit count, and
// Linux moves less than 2 GiB per call.
constexpr std::size_t maxReadLength = std::size_t{1} << 30;

// The image goes out in pieces of this size, and the disk starts writing
// each piece as soon as it is written: the sync at the end then has little
// left to wait for.
constexpr std::size_t writePieceLength = std::size_t{8} << 20;

// Calls `transfer` (a read or a write of at most `maxCall` bytes) until
// `length` bytes have moved; false on an error or an early end of file.
template <class Byte, class Transfer>
bool transferFully(Byte* data, std::size_t length, std::size_t maxCall, Transfer transfer)
{
    while (length > 0) {
        const std::ptrdiff_t count = transfer(data, std::min(length, maxCall));
        if (count <= 0) {
            return false;
        }
        data += count;
        length -= static_cast<std::size_t>(count);
    }
    return true;
}

bool readFully(HostFile file, char* data, std::size_t length)
{
    return transferFully(data, length, maxReadLength,
                         [file](char* at, std::size_t count) { return readSome(file, at, count); });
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

bool readOpenFile(HostFile file, PackageBuffer& buffer)
{
    std::uint64_t length = 0;
    return regularFileLength(file, length) && resizeForFile(buffer, length) &&
           readFully(file, buffer.data(), buffer.size());
}

bool writeFully(HostFile file, const char* data, std::size_t length)
{
    return transferFully(data, length, writePieceLength,
                         [file](const char* at, std::size_t count) { return writeSome(file, at, count); });
}

bool writeImage(const NewFile& image, const char* data, std::size_t length)
{
    for (std::size_t written = 0; written < length;) {
        const std::size_t piece = std::min(length - written, writePieceLength);
        if (!writeFully(image.file, data + written, piece)) {
            return false;
        }
        startWriteBack(image, written, piece);
        written += piece;
    }
    return true;
}

bool failToOpenOutput(NewFile& image, const std::string& path)
{
    discardNewFile(image);
    std::cerr << "Failed to open output file: " << path << std::endl;
    return false;
}

bool failToWriteOutput(NewFile& image, const std::string& path)
{
    discardNewFile(image);
    std::cerr << "Failed to write to output file: " << path << std::endl;
    return false;
}

} // namespace

// Plain memory, in the host's ordinary pages. Huge pages made the whole run
// up to twice as fast on tmpfs, but up to twice as slow, and unsteady, when
// the image went to a disk after other programs had used the memory.
char* allocatePackageMemory(std::size_t length) noexcept
{
    return static_cast<char*>(std::malloc(length));
}

void freePackageMemory(char* memory) noexcept
{
    std::free(memory);
}

bool readFileToBuffer(const std::string& path, PackageBuffer& buffer)
{
    const HostFile file = openForReading(path);
    if (file == noFile) {
        std::cerr << "Failed to open file: " << path << std::endl;
        return false;
    }
    const bool loaded = readOpenFile(file, buffer);
    // Everything needed is in memory by now: closing a file that was only
    // read cannot lose data.
    closeInput(file);
    if (!loaded) {
        std::cerr << "Failed to read file: " << path << std::endl;
    }
    return loaded;
}

// The image is complete and on the disk before it gets the final name; a
// close can report a write that failed late, so it counts as part of it.
bool writeRangeToFile(const std::string& path, const PackageBuffer& buffer, std::size_t start, std::size_t end)
{
    if (start >= end || end > buffer.size()) {
        std::cerr << "Invalid start or end position." << std::endl;
        return false;
    }
    NewFile image;
    if (!createNewFileBeside(path, image)) {
        return failToOpenOutput(image, path);
    }
    if (!writeImage(image, buffer.data() + start, end - start) || !syncNewFile(image)) {
        return failToWriteOutput(image, path);
    }
    if (!nameNewFile(image, path)) {
        return failToOpenOutput(image, path);
    }
    if (!closeNewFile(image)) {
        return failToWriteOutput(image, path);
    }
    if (!moveNewFileOver(image, path)) {
        return failToOpenOutput(image, path);
    }
    // The image is in place with its bytes on the disk; this makes the new
    // name last too.
    syncFolderOf(path);
    return true;
}
