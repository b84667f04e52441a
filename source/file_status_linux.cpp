// A file's status on Linux, through the call that every kernel and container
// lets through.
//
// On 32-bit Arm the C library's stat calls, built for 64-bit times, ask
// statx, and take the older stat64 call only where the kernel lacks statx
// (ENOSYS). A container whose seccomp profile is older than statx answers
// EPERM, and every stat of the run would fail there. So on 32-bit Arm the
// kernel's stat64 calls are made directly, always: they give all that these
// callers need.

#include "file_status_linux.h"

#include <cstddef>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__arm__)

namespace {

// The kernel's struct stat64 on 32-bit Arm (EABI), which is not the C
// library's struct stat64 once times are 64-bit: its times are 32-bit
// seconds, unsigned, with separate nanoseconds, and wrap after 2106. Named
// apart, so that it cannot be taken for the C library's.
struct KernelStat64 {
    std::uint64_t device;
    unsigned char padding0[4];
    std::uint32_t shortInode;
    std::uint32_t mode;
    std::uint32_t links;
    std::uint32_t owner;
    std::uint32_t group;
    std::uint64_t specialDevice;
    unsigned char padding3[4];
    std::int64_t length;
    std::uint32_t blockSize;
    std::uint64_t blocks;
    std::uint32_t accessedSeconds;
    std::uint32_t accessedNanoseconds;
    std::uint32_t modifiedSeconds;
    std::uint32_t modifiedNanoseconds;
    std::uint32_t changedSeconds;
    std::uint32_t changedNanoseconds;
    std::uint64_t inode;
};
static_assert(sizeof(KernelStat64) == 104 && offsetof(KernelStat64, length) == 48 &&
                  offsetof(KernelStat64, modifiedSeconds) == 80 && offsetof(KernelStat64, inode) == 96,
              "the kernel's struct stat64 on 32-bit Arm EABI");

timespec timeOf(std::uint32_t seconds, std::uint32_t nanoseconds)
{
    timespec time = {};
    time.tv_sec = static_cast<time_t>(seconds);
    time.tv_nsec = static_cast<long>(nanoseconds);
    return time;
}

bool takeStatus(long result, const KernelStat64& kernel, FileStatus& status)
{
    if (result != 0 || kernel.length < 0) {
        return false;
    }
    status.device = static_cast<dev_t>(kernel.device);
    status.inode = kernel.inode;
    status.mode = kernel.mode;
    status.owner = kernel.owner;
    status.group = kernel.group;
    status.length = static_cast<std::uint64_t>(kernel.length);
    status.modified = timeOf(kernel.modifiedSeconds, kernel.modifiedNanoseconds);
    status.changed = timeOf(kernel.changedSeconds, kernel.changedNanoseconds);
    return true;
}

} // namespace

bool readFileStatus(int file, FileStatus& status)
{
    KernelStat64 kernel = {};
    return takeStatus(syscall(SYS_fstat64, file, &kernel), kernel, status);
}

bool readPathStatus(const char* path, FileStatus& status)
{
    KernelStat64 kernel = {};
    return takeStatus(syscall(SYS_stat64, path, &kernel), kernel, status);
}

#else

namespace {

bool takeStatus(int result, const struct stat& found, FileStatus& status)
{
    if (result != 0 || found.st_size < 0) {
        return false;
    }
    status.device = found.st_dev;
    status.inode = found.st_ino;
    status.mode = found.st_mode;
    status.owner = found.st_uid;
    status.group = found.st_gid;
    status.length = static_cast<std::uint64_t>(found.st_size);
    status.modified = found.st_mtim;
    status.changed = found.st_ctim;
    return true;
}

} // namespace

bool readFileStatus(int file, FileStatus& status)
{
    struct stat found = {};
    return takeStatus(fstat(file, &found), found, status);
}

bool readPathStatus(const char* path, FileStatus& status)
{
    struct stat found = {};
    return takeStatus(stat(path, &found), found, status);
}

#endif
