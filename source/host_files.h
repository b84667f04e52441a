#pragma once

// The host's own file calls, behind one small interface: host_files_linux.cpp
// and host_files_windows.cpp each implement all of it. Nothing here prints;
// the caller reports a failure, with the path it concerns.

#include <cstddef>
#include <cstdint>
#include <string>

// A file as the host's calls know it: a descriptor on Linux, a HANDLE on
// Windows.
using HostFile = std::intptr_t;
inline constexpr HostFile noFile = -1;

// What tells one version of a file from another: its length and the times
// at which it was last written and last changed, in the host's own units
// (Windows keeps no change time; it is 0 there).
struct FileStamp {
    std::uint64_t length = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;

    friend bool operator==(const FileStamp& left, const FileStamp& right) = default;
};

// Opens a file for reading without waiting on it, as an open of a named pipe
// would; noFile when it cannot be opened.
HostFile openForReading(const std::string& path);
// Sets `stamp` for the open file; false unless it is a regular file: a pipe,
// a socket, a device or a directory is not read.
bool stampRegularFile(HostFile file, FileStamp& stamp);
// The most that one read or append moves: Windows takes a 32-bit count, and
// Linux moves less than 2 GiB per call.
inline constexpr std::size_t maxTransferLength = std::size_t{1} << 30;

// One read call of at most `maxTransferLength` bytes: the bytes read, 0 at
// the end of the file, below 0 on an error. An interrupted call is repeated.
std::ptrdiff_t readSome(HostFile file, char* data, std::size_t count);
void closeInput(HostFile file);

// The new image, from its creation beside the file it is to replace until
// it has taken that file's name. It owns what exists of the file: whatever is
// left when it goes out of scope without a commit is closed and removed.
// Where the host allows, the file has no name until it is complete and
// synced, so that nothing of it outlives a killed run; a named temporary is
// removed when the run is interrupted before the commit.
struct NewFile {
    NewFile() = default;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    HostFile file = noFile;
    // Empty while the file has no name.
    std::string temporaryPath;
};

// Creates the new file beside `path`. False when no file can be created
// there, and also when `path` is a file that the user may not write: a
// protected image stays protected, as it would for a plain truncating write.
bool createNewFile(NewFile& image, const std::string& path);

// Writes all `length` bytes, at most `maxTransferLength`, at the end of the
// new file, and has the disk start writing them.
bool appendToNewFile(NewFile& image, const char* data, std::size_t length);

// How a commit ended: the image was not complete on the device (a failed
// sync or close), or it could not be put in place (naming or moving failed).
enum class CommitOutcome { committed, notWritten, notPlaced };

// Puts the complete image on the device and moves it over `path`, with the
// previous file's permissions, and makes the move last. This is the run's
// commit point: once the image starts to take its final name, no signal or
// console event ends the process, so an interrupt that comes now is too late
// and the run completes. On notPlaced, and on a notWritten before the move,
// `path` is as it was; on a notWritten after the move, `path` holds the new
// image but the device reported an error while making it last. The signals
// stay blocked for the rest of the process, which a caller that goes on
// (a test, a fuzzer) inherits.
CommitOutcome commitNewFile(NewFile& image, const std::string& path);
