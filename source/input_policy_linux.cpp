// What the input's guard on Linux decides without a system call.

#include "input_policy_linux.h"

#include <algorithm>
#include <iterator>

namespace {

// The steps in which file systems with coarse times stamp a change: FAT and
// exFAT keep hundredths of a second, ext2 with small inodes and HFS+ whole
// seconds, and FAT's write time two seconds.
constexpr std::int64_t hundredthNs = 10'000'000;
constexpr std::int64_t twoSecondsNs = 2'000'000'000;
// Times further apart than this are far apart, whatever their nanoseconds.
constexpr time_t farApartSeconds = 1000;

// The file systems whose files only this kernel writes, so that a lease on
// one keeps every writer out, by their statfs magic numbers.
constexpr std::uint32_t extMagic = 0xEF53;
constexpr std::uint32_t xfsMagic = 0x58465342;
constexpr std::uint32_t btrfsMagic = 0x9123683E;
constexpr std::uint32_t f2fsMagic = 0xF2F52010;
constexpr std::uint32_t tmpfsMagic = 0x01021994;
constexpr std::uint32_t ramfsMagic = 0x858458F6;
constexpr std::uint32_t fatMagic = 0x4D44;
constexpr std::uint32_t exfatMagic = 0x2011BAB0;
constexpr std::uint32_t ntfs3Magic = 0x7366746E;
constexpr std::uint32_t udfMagic = 0x15013346;
constexpr std::uint32_t nilfs2Magic = 0x3434;
constexpr std::uint32_t jfsMagic = 0x3153464A;
constexpr std::uint32_t hfsplusMagic = 0x482B;
constexpr std::uint32_t localFileSystems[] = {extMagic,    xfsMagic, btrfsMagic,  f2fsMagic,  tmpfsMagic,
                                              ramfsMagic,  fatMagic, exfatMagic,  ntfs3Magic, udfMagic,
                                              nilfs2Magic, jfsMagic, hfsplusMagic};
// The network file systems, on which a refused lease means that the server
// granted no delegation or oplock, not that the file is open for writing.
constexpr std::uint32_t nfsMagic = 0x6969;
constexpr std::uint32_t smbMagic = 0x517B;
constexpr std::uint32_t cifsMagic = 0xFF534D42;
constexpr std::uint32_t smb2Magic = 0xFE534D42;
constexpr std::uint32_t networkFileSystems[] = {nfsMagic, smbMagic, cifsMagic, smb2Magic};
// The file systems that cannot be written at all.
constexpr std::uint32_t squashfsMagic = 0x73717368;
constexpr std::uint32_t isofsMagic = 0x9660;
constexpr std::uint32_t erofsMagic = 0xE0F5E1E2;
constexpr std::uint32_t cramfsMagic = 0x28CD3D45;
constexpr std::uint32_t romfsMagic = 0x7275;
constexpr std::uint32_t unwritableFileSystems[] = {squashfsMagic, isofsMagic, erofsMagic, cramfsMagic, romfsMagic};

// The same file systems by the names of the kernel's mount table.
constexpr const char* localFileSystemTypes[] = {"ext2",  "ext3",   "ext4", "xfs",    "btrfs", "f2fs",
                                                "tmpfs", "ramfs",  "vfat", "msdos",  "exfat", "ntfs3",
                                                "udf",   "nilfs2", "jfs",  "hfsplus"};
constexpr const char* networkFileSystemTypes[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs"};
constexpr const char* unwritableFileSystemTypes[] = {"squashfs", "iso9660", "erofs", "cramfs", "romfs"};
// Local file systems that a disk mounted read-only keeps unwritten: their
// superblock, read-only, takes no write through any mount.
constexpr const char* otherDiskFileSystemTypes[] = {"ntfs"};

// A magic number among magic numbers, or a type's name among names.
template <class Value, class Listed, std::size_t count>
bool isAmong(const Value& value, const Listed (&list)[count])
{
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

} // namespace

FileSystemKind kindOfMagic(std::uint32_t magic)
{
    if (isAmong(magic, localFileSystems)) {
        return FileSystemKind::local;
    }
    if (isAmong(magic, networkFileSystems)) {
        return FileSystemKind::network;
    }
    return isAmong(magic, unwritableFileSystems) ? FileSystemKind::unwritable : FileSystemKind::other;
}

FileSystemKind kindOfMount(const std::string& type, bool readOnly)
{
    if (isAmong(type, unwritableFileSystemTypes) ||
        (readOnly && (isAmong(type, localFileSystemTypes) || isAmong(type, otherDiskFileSystemTypes)))) {
        return FileSystemKind::unwritable;
    }
    if (isAmong(type, localFileSystemTypes)) {
        return FileSystemKind::local;
    }
    return isAmong(type, networkFileSystemTypes) ? FileSystemKind::network : FileSystemKind::other;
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
