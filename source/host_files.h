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

// Opens a file for reading without waiting on it, as an open of a named pipe
// would; noFile when it cannot be opened.
HostFile openForReading(const std::string& path);
// Sets `length` to the file's length; false unless it is a regular file:
// a pipe, a socket, a device or a directory is not read.
bool regularFileLength(HostFile file, std::uint64_t& length);
void closeInput(HostFile file);

// One call's worth of a transfer, at most 1 GiB: the bytes moved, 0 at the
// end of the file, below 0 on an error. An interrupted call is repeated.
std::ptrdiff_t readSome(HostFile file, char* data, std::size_t count);
std::ptrdiff_t writeSome(HostFile file, const char* data, std::size_t count);

// The new image, in the folder of the file it is to replace. Where the host
// allows, it has no name until it is complete and synced, so that nothing of
// it outlives a killed run. A named temporary is removed when the run is
// interrupted (Ctrl-C, a kill, a closed terminal).
struct NewFile {
    HostFile file = noFile;
    // Empty while the file has no name.
    std::string temporaryPath;
};

// Creates the new file beside `path`.
bool createNewFileBeside(const std::string& path, NewFile& image);
// Has the disk start writing bytes already written, without waiting for it.
void startWriteBack(const NewFile& image, std::uint64_t offset, std::size_t length);
// Puts every byte written on the storage device.
bool syncNewFile(const NewFile& image);
// Gives the file a temporary name beside `path`, if it has none yet, and
// makes it one that lasts once the file is closed.
bool nameNewFile(NewFile& image, const std::string& path);
bool closeNewFile(NewFile& image);
// Renames the closed file to `path`, replacing any file there at once.
bool moveNewFileOver(NewFile& image, const std::string& path);
// Puts the folder's entry for `path` on the storage device; best effort.
void syncFolderOf(const std::string& path);
// Closes and removes whatever is left of the new file.
void discardNewFile(NewFile& image);
