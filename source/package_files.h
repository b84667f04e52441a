#pragma once

// Whole-file transfers between the disk and memory: the flash data file goes
// into memory in one read, the image comes out of it in one write.
// Each function reports its own failure on standard error, with the path.

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

// Gives the package buffer its memory, plain memory in the host's ordinary
// pages, and leaves new bytes as they are instead of zeroing them: the read
// overwrites every one of them. Huge pages made the whole run up to twice as
// fast on tmpfs, but up to twice as slow, and unsteady, when the image went
// to a disk after other programs had used the memory.
template <class T>
struct PackageAllocator {
    using value_type = T;

    PackageAllocator() = default;
    template <class U>
    explicit PackageAllocator(const PackageAllocator<U>& /*other*/) noexcept
    {
    }

    // A container needs memory or an exception; the loader catches it.
    T* allocate(std::size_t count)
    {
        void* memory = std::malloc(count * sizeof(T));
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(memory);
    }
    void deallocate(T* memory, std::size_t /*count*/) noexcept { std::free(memory); }

    // Only the construction without a value is replaced; copies still go
    // through the container's own placement new.
    template <class U>
    void construct(U* element) noexcept
    {
        ::new (static_cast<void*>(element)) U;
    }

    friend bool operator==(const PackageAllocator& /*left*/, const PackageAllocator& /*right*/) noexcept
    {
        return true;
    }
};

// The whole flash data file in memory.
using PackageBuffer = std::vector<char, PackageAllocator<char>>;

// Sets `buffer` to the whole content of the file at `path`.
// On false the buffer's content is of no use.
bool readFileToBuffer(const std::string& path, PackageBuffer& buffer);

// Writes the bytes [start, end) of `buffer` to the file at `path`. The bytes
// go to a new file beside it, which replaces it only once all of them are
// written and on the storage device: on true they are there under `path`;
// on false, or when the run is interrupted, an existing file at `path` is
// left as it was, and no other file stays behind. The one exception: the
// device fails the sync that makes the move last, and `path` then holds the
// new bytes, with the error reported. A file at `path` that the user may not
// write is not replaced.
bool writeRangeToFile(const std::string& path, const PackageBuffer& buffer, std::size_t start, std::size_t end);
