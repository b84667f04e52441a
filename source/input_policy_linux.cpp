// What the input's guard on Linux decides without a system call.

#include "input_policy_linux.h"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <string_view>

#include <fcntl.h>

namespace {

// The steps in which file systems with coarse times stamp a change: FAT and
// exFAT keep hundredths of a second, ext2 with small inodes and HFS+ whole
// seconds, and FAT's write time two seconds.
constexpr std::int64_t hundredthNs = 10'000'000;
constexpr std::int64_t twoSecondsNs = 2'000'000'000;
// Times further apart than this are far apart, whatever their nanoseconds.
constexpr time_t farApartSeconds = 1000;
// The coarsest clock known to stamp files in fine units: Windows' 64 Hz
// timer, behind a share or a FUSE mount of NTFS.
constexpr std::int64_t coarsestStampingClockNs = 15'625'000;

// A file system as the kernel's mount table names it and statfs numbers it.
struct KnownFileSystem {
    std::string_view type;
    std::uint32_t magic;
    FileSystemKind kind;
    // Its superblock, read-only, takes no write through any mount, so a
    // file on it is unwritable: a disk's or a memory file system's, not a
    // share's, whose server's other clients still write.
    bool readOnlyMeansUnwritable;
};

// The local ones are those whose files only this kernel writes, so that a
// lease on one keeps every writer out. The type ntfs is the classic driver,
// which writes nothing, and from Linux 7.2 on the kernel's read-write one.
// On a network share a refused lease means that the server granted no
// delegation or oplock, not that the file is open for writing.
constexpr KnownFileSystem knownFileSystems[] = {
    {"ext2", 0xEF53, FileSystemKind::local, true},
    {"ext3", 0xEF53, FileSystemKind::local, true},
    {"ext4", 0xEF53, FileSystemKind::local, true},
    {"xfs", 0x58465342, FileSystemKind::local, true},
    {"btrfs", 0x9123683E, FileSystemKind::local, true},
    {"f2fs", 0xF2F52010, FileSystemKind::local, true},
    {"tmpfs", 0x01021994, FileSystemKind::local, true},
    {"ramfs", 0x858458F6, FileSystemKind::local, true},
    {"vfat", 0x4D44, FileSystemKind::local, true},
    {"msdos", 0x4D44, FileSystemKind::local, true},
    {"exfat", 0x2011BAB0, FileSystemKind::local, true},
    {"ntfs3", 0x7366746E, FileSystemKind::local, true},
    {"udf", 0x15013346, FileSystemKind::local, true},
    {"nilfs2", 0x3434, FileSystemKind::local, true},
    {"jfs", 0x3153464A, FileSystemKind::local, true},
    {"hfsplus", 0x482B, FileSystemKind::local, true},
    {"ntfs", 0x5346544E, FileSystemKind::local, true},
    {"nfs", 0x6969, FileSystemKind::network, false},
    {"nfs4", 0x6969, FileSystemKind::network, false},
    {"cifs", 0xFF534D42, FileSystemKind::network, false},
    {"smb3", 0xFE534D42, FileSystemKind::network, false},
    {"smbfs", 0x517B, FileSystemKind::network, false},
    {"squashfs", 0x73717368, FileSystemKind::unwritable, true},
    {"iso9660", 0x9660, FileSystemKind::unwritable, true},
    {"erofs", 0xE0F5E1E2, FileSystemKind::unwritable, true},
    {"cramfs", 0x28CD3D45, FileSystemKind::unwritable, true},
    {"romfs", 0x7275, FileSystemKind::unwritable, true},
};

// The whole of `text` as a number in `base`.
bool readNumber(std::string_view text, int base, std::uint64_t& number)
{
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number, base);
    return error == std::errc() && stop == end && !text.empty();
}

template <class Matches>
const KnownFileSystem* findFileSystem(Matches matches)
{
    const auto* found = std::find_if(std::begin(knownFileSystems), std::end(knownFileSystems), matches);
    return found == std::end(knownFileSystems) ? nullptr : found;
}

} // namespace

bool readMountLine(const std::string& line, MountLine& mount)
{
    std::istringstream fields(line);
    std::string field;
    if (!(fields >> mount.id)) {
        return false;
    }
    // The optional fields end at a lone "-": the kernel escapes the spaces
    // in a path or a source, so no field before it is "-".
    while (fields >> field && field != "-") {
    }
    std::string source;
    std::string superOptions;
    if (!(fields >> mount.type >> source >> superOptions)) {
        return false;
    }
    mount.readOnly = superOptions == "ro" || superOptions.rfind("ro,", 0) == 0;
    return true;
}

FileSystemKind kindOfMount(const MountLine& mount)
{
    const KnownFileSystem* known =
        findFileSystem([&mount](const KnownFileSystem& fileSystem) { return fileSystem.type == mount.type; });
    if (known == nullptr) {
        return FileSystemKind::other;
    }
    return mount.readOnly && known->readOnlyMeansUnwritable ? FileSystemKind::unwritable : known->kind;
}

FileSystemKind kindOfMagic(std::uint32_t magic)
{
    const KnownFileSystem* known =
        findFileSystem([magic](const KnownFileSystem& fileSystem) { return fileSystem.magic == magic; });
    return known == nullptr ? FileSystemKind::other : known->kind;
}

InputPlan planFor(FileSystemKind kind)
{
    InputPlan plan;
    switch (kind) {
    case FileSystemKind::local:
        plan.withLease = WriterGuard::keptOut;
        plan.settle = StampSettle::byThisClock;
        plan.searchForWriters = true;
        break;
    case FileSystemKind::network:
        plan.waitForWriters = false;
        break;
    case FileSystemKind::unwritable:
        plan.withLease = WriterGuard::keptOut;
        plan.withoutLease = WriterGuard::nobodyWrites;
        plan.settle = StampSettle::notAtAll;
        break;
    case FileSystemKind::other:
        break;
    }
    return plan;
}

bool leaseStillCounts(bool leaseHeldWhole, std::int64_t sinceAskedNs, std::int64_t trustedForNs)
{
    return leaseHeldWhole || sinceAskedNs < trustedForNs;
}

bool readsOpenForWriting(const std::string& fdinfo, std::uint64_t& inode)
{
    std::istringstream lines(fdinfo);
    bool forWriting = false;
    inode = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name;
        std::string value;
        if (!(fields >> name >> value)) {
            continue;
        }
        std::uint64_t number = 0;
        // The flags in octal, as the kernel writes them.
        if (name == "flags:" && readNumber(value, 8, number)) {
            forWriting = (number & O_ACCMODE) != O_RDONLY;
        } else if (name == "ino:" && readNumber(value, 10, number)) {
            inode = number;
        }
    }
    return forWriting;
}

// "START-END PERMISSIONS OFFSET MAJOR:MINOR INODE [PATH]", the permissions
// "rwxs" with "-" for each that is missing and "p" for a private mapping,
// the device in hexadecimal.
bool mapsForWriting(const std::string& line, unsigned major, unsigned minor, std::uint64_t inode)
{
    std::istringstream fields(line);
    std::string range;
    std::string permissions;
    std::string offset;
    std::string device;
    std::uint64_t mappedInode = 0;
    if (!(fields >> range >> permissions >> offset >> device >> mappedInode) || permissions.size() != 4) {
        return false;
    }
    const std::size_t colon = device.find(':');
    std::uint64_t mappedMajor = 0;
    std::uint64_t mappedMinor = 0;
    return colon != std::string::npos && permissions[1] == 'w' && permissions[3] == 's' && mappedInode == inode &&
           readNumber(device.substr(0, colon), 16, mappedMajor) && mappedMajor == major &&
           readNumber(device.substr(colon + 1), 16, mappedMinor) && mappedMinor == minor;
}

std::int64_t nanosecondsAfter(const timespec& time, const timespec& now)
{
    if (time.tv_sec > now.tv_sec + farApartSeconds) {
        return farApartSeconds * nanosecondsPerSecond;
    }
    if (time.tv_sec < now.tv_sec - farApartSeconds) {
        return -farApartSeconds * nanosecondsPerSecond;
    }
    return std::int64_t{time.tv_sec - now.tv_sec} * nanosecondsPerSecond + (time.tv_nsec - now.tv_nsec);
}

// A time in whole seconds or hundredths comes, all but surely, from a file
// system that keeps no finer ones; any other was stamped from the clock as it
// was.
std::int64_t stampStepNs(const timespec& changed)
{
    if (changed.tv_nsec == 0) {
        return twoSecondsNs;
    }
    return changed.tv_nsec % hundredthNs == 0 ? hundredthNs : 1;
}

// Settled once the clock has left the step the stamp lies in. A stamp far in
// the future (a skewed clock) is taken as it is.
bool settledByThisClock(const timespec& changed, const timespec& now, std::int64_t stepNs, std::int64_t tickNs,
                        std::int64_t& pauseNs)
{
    const std::int64_t aheadNs = nanosecondsAfter(changed, now);
    pauseNs = std::max(aheadNs + stepNs, tickNs);
    return aheadNs <= -stepNs || aheadNs >= std::max(stepNs, tickNs);
}

// The two clocks cannot be compared; but once a whole step has passed since
// the stamp was first seen, a later change gets a later stamp, whatever the
// other clock says.
bool settledSinceSeen(std::int64_t seenAtNs, std::int64_t nowNs, std::int64_t stepNs, std::int64_t& pauseNs)
{
    const std::int64_t neededNs = std::max(stepNs, coarsestStampingClockNs);
    pauseNs = seenAtNs + neededNs - nowNs;
    return pauseNs <= 0;
}
