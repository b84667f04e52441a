#pragma once

// Whole-file transfers between the disk and memory: the flash data file goes
// into memory in one read, the image comes out of it in one write.
// Each function reports its own failure on standard error, with the path.

#include <cstddef>
#include <string>
#include <vector>

// The whole flash data file in memory.
using PackageBuffer = std::vector<char>;

// Sets `buffer` to the whole content of the file at `path`.
// On false the buffer's content is of no use.
bool readFileToBuffer(const std::string& path, PackageBuffer& buffer);

// Writes the bytes [start, end) of `buffer` to the file at `path`, replacing
// it only once every byte is on disk: on false, an existing file at `path`
// is left as it was.
bool writeRangeToFile(const std::string& path, const PackageBuffer& buffer, std::size_t start, std::size_t end);
