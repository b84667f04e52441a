#include "input_policy_linux.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace {

// What each kind of file system must get.
constexpr InputPlan leaseKeepsEveryoneOut = {WriterGuard::keptOut, WriterGuard::notKeptOut, true,
                                             StampSettle::byThisClock, true};
constexpr InputPlan leaseKeepsThisMountOnly = {WriterGuard::keptOutThroughThisMount, WriterGuard::notKeptOut, true,
                                               StampSettle::sinceSeen};
constexpr InputPlan serverMayGrantNoLease = {WriterGuard::keptOutThroughThisMount, WriterGuard::notKeptOut, false,
                                             StampSettle::sinceSeen};
constexpr InputPlan nothingToWaitFor = {WriterGuard::keptOut, WriterGuard::nobodyWrites, true, StampSettle::notAtAll};

struct MountCase {
    const char* what;
    // As the kernel writes it in /proc/PID/mountinfo.
    const char* line;
    const char* id;
    const char* type;
    FileSystemKind kind;
    InputPlan plan;
};

const MountCase mountCases[] = {
    {"ext4", "29 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro", "29", "ext4",
     FileSystemKind::local, leaseKeepsEveryoneOut},
    {"ext4 whose superblock is read-only", "41 29 7:0 / /media/stick ro,relatime shared:23 - ext4 /dev/loop0 ro", "41",
     "ext4", FileSystemKind::unwritable, nothingToWaitFor},
    {"a read-only bind mount of a writable ext4",
     "42 29 259:2 /srv/packages /mnt/packages ro,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro", "42",
     "ext4", FileSystemKind::local, leaseKeepsEveryoneOut},
    {"sshfs",
     "50 29 0:45 / /mnt/bench rw,nosuid,nodev,relatime shared:30 - fuse.sshfs tech@bench:/srv "
     "rw,user_id=0,group_id=0",
     "50", "fuse.sshfs", FileSystemKind::other, leaseKeepsThisMountOnly},
    {"FUSE with the subtype squashfs",
     "51 29 0:46 / /mnt/live ro,nosuid,nodev,relatime shared:31 - fuse.squashfs live.squashfs "
     "ro,user_id=0,group_id=0",
     "51", "fuse.squashfs", FileSystemKind::other, leaseKeepsThisMountOnly},
    {"FUSE with the subtype ext4",
     "52 29 0:47 / /mnt/disk rw,nosuid,nodev,relatime shared:32 - fuse.ext4 /dev/sdb1 rw,user_id=0,group_id=0", "52",
     "fuse.ext4", FileSystemKind::other, leaseKeepsThisMountOnly},
    {"an fsname with \" - \" in it",
     "53 29 0:48 / /mnt/a\\040-\\040b rw,relatime shared:33 - fuse.sshfs tech@bench:/a\\040-\\040b "
     "rw,user_id=0,group_id=0",
     "53", "fuse.sshfs", FileSystemKind::other, leaseKeepsThisMountOnly},
    {"9p", "60 29 0:50 / /mnt/host rw,relatime shared:40 - 9p hostshare rw,cache=mmap,access=client,trans=virtio", "60",
     "9p", FileSystemKind::other, leaseKeepsThisMountOnly},
    {"nfs mounted read-only",
     "61 29 0:51 / /mnt/nfs ro,relatime shared:41 - nfs server:/export "
     "ro,vers=3,rsize=1048576,wsize=1048576,hard,proto=tcp",
     "61", "nfs", FileSystemKind::network, serverMayGrantNoLease},
    {"nfs4 mounted read-only",
     "62 29 0:52 / /mnt/nfs4 ro,relatime shared:42 - nfs4 server:/export ro,vers=4.2,rsize=1048576,hard,proto=tcp",
     "62", "nfs4", FileSystemKind::network, serverMayGrantNoLease},
    {"cifs", "63 29 0:53 / /mnt/smb rw,relatime shared:43 - cifs //server/share rw,vers=3.0,cache=strict,uid=0", "63",
     "cifs", FileSystemKind::network, serverMayGrantNoLease},
    {"overlay",
     "70 29 0:60 / /merged rw,relatime shared:50 - overlay overlay rw,lowerdir=/lower,upperdir=/upper,workdir=/work",
     "70", "overlay", FileSystemKind::other, leaseKeepsThisMountOnly},
    {"squashfs", "71 29 7:1 / /run/live/rootfs ro,relatime shared:51 - squashfs /dev/loop1 ro,errors=continue", "71",
     "squashfs", FileSystemKind::unwritable, nothingToWaitFor},
    {"erofs", "72 29 7:2 / /mnt/erofs ro,relatime shared:52 - erofs /dev/loop2 ro,user_xattr,acl", "72", "erofs",
     FileSystemKind::unwritable, nothingToWaitFor},
    {"ramfs", "73 29 0:61 / /mnt/ram rw,relatime shared:53 - ramfs ramfs rw", "73", "ramfs", FileSystemKind::local,
     leaseKeepsEveryoneOut},
    {"a mount point with \\040 in it",
     "74 29 8:17 / /media/tech/USB\\040STICK rw,nosuid,nodev,relatime shared:54 - vfat /dev/sdb1 "
     "rw,fmask=0022,dmask=0022,codepage=437,iocharset=utf8,shortname=mixed,errors=remount-ro",
     "74", "vfat", FileSystemKind::local, leaseKeepsEveryoneOut},
    {"NTFS through Linux 7.2's read-write ntfs",
     "76 29 8:33 / /media/tech/WINPE rw,relatime shared:56 - ntfs /dev/sdc1 rw,uid=0,gid=0,iocharset=utf8", "76",
     "ntfs", FileSystemKind::local, leaseKeepsEveryoneOut},
    {"NTFS through the classic driver, read-only",
     "77 29 8:34 / /media/tech/OLD ro,relatime shared:57 - ntfs /dev/sdd1 ro,uid=0,gid=0,nls=utf8", "77", "ntfs",
     FileSystemKind::unwritable, nothingToWaitFor},
    {"a file system new to this code", "75 29 0:62 / /mnt/new rw,relatime shared:55 - newfs /dev/sdc1 rw", "75",
     "newfs", FileSystemKind::other, leaseKeepsThisMountOnly},
};

TEST(InputPolicyTest, MountLinesGiveTheirKindAndPlan)
{
    for (const MountCase& mountCase : mountCases) {
        SCOPED_TRACE(mountCase.what);
        MountLine mount;
        ASSERT_TRUE(readMountLine(mountCase.line, mount));
        EXPECT_EQ(mount.id, mountCase.id);
        EXPECT_EQ(mount.type, mountCase.type);
        EXPECT_EQ(kindOfMount(mount), mountCase.kind);
        EXPECT_EQ(planFor(kindOfMount(mount)), mountCase.plan);
    }
}

TEST(InputPolicyTest, LinesCutShortAreNotRead)
{
    for (const char* line :
         {"", "80", "80 29 8:17 / /media/usb rw,relatime", "80 29 8:17 / /media/usb rw,relatime -",
          "80 29 8:17 / /media/usb rw,relatime - vfat", "80 29 8:17 / /media/usb rw,relatime - vfat /dev/sdb1"}) {
        SCOPED_TRACE(line);
        MountLine mount;
        EXPECT_FALSE(readMountLine(line, mount));
    }
}

// Without a mount table: the magic number alone, which a read-only
// superblock does not change.
TEST(InputPolicyTest, MagicNumbersGiveTheirKind)
{
    const struct {
        std::uint32_t magic;
        FileSystemKind kind;
    } cases[] = {
        {0xEF53, FileSystemKind::local},
        {0x858458F6, FileSystemKind::local},
        {0x4D44, FileSystemKind::local},
        {0x6969, FileSystemKind::network},
        {0xFF534D42, FileSystemKind::network},
        {0x73717368, FileSystemKind::unwritable},
        {0xE0F5E1E2, FileSystemKind::unwritable},
        {0x5346544E, FileSystemKind::local},
        {0x65735546, FileSystemKind::other},
        {0x794C7630, FileSystemKind::other},
        {0, FileSystemKind::other},
    };
    for (const auto& known : cases) {
        SCOPED_TRACE(known.magic);
        EXPECT_EQ(kindOfMagic(known.magic), known.kind);
    }
}

TEST(InputPolicyTest, DescriptorsOpenForWriting)
{
    const struct {
        const char* what;
        const char* fdinfo;
        bool forWriting;
        std::uint64_t inode;
    } cases[] = {
        {"read-only", "pos:\t0\nflags:\t0100000\nmnt_id:\t28\nino:\t3\n", false, 3},
        {"write-only", "pos:\t0\nflags:\t0100001\nmnt_id:\t28\nino:\t1234\n", true, 1234},
        {"read-write, with O_CLOEXEC", "pos:\t4096\nflags:\t02100002\nmnt_id:\t41\nino:\t77\n", true, 77},
        {"read-write, from a kernel before 5.14", "pos:\t0\nflags:\t0100002\nmnt_id:\t41\n", true, 0},
        {"a lock's lines after it", "pos:\t0\nflags:\t02\nmnt_id:\t41\nino:\t9\nlock:\t1: FLOCK  ADVISORY  WRITE\n",
         true, 9},
        {"flags that are not octal", "pos:\t0\nflags:\t0100009\nmnt_id:\t41\nino:\t9\n", false, 9},
        {"nothing", "", false, 0},
    };
    for (const auto& descriptor : cases) {
        SCOPED_TRACE(descriptor.what);
        std::uint64_t inode = 1;
        EXPECT_EQ(readsOpenForWriting(descriptor.fdinfo, inode), descriptor.forWriting);
        EXPECT_EQ(inode, descriptor.inode);
    }
}

TEST(InputPolicyTest, SharedWritableMappings)
{
    // The package: inode 1234 on the device 0:2a, as ramfs's are numbered.
    const struct {
        const char* what;
        const char* line;
        bool forWriting;
    } cases[] = {
        {"shared and writable", "7f2c3a400000-7f2c3a600000 rw-s 00000000 00:2a 1234    /mnt/ram/tempdir/winflash.fd",
         true},
        {"shared, read-only", "7f2c3a400000-7f2c3a600000 r--s 00000000 00:2a 1234    /mnt/ram/tempdir/winflash.fd",
         false},
        {"private and writable", "7f2c3a400000-7f2c3a600000 rw-p 00000000 00:2a 1234    /mnt/ram/tempdir/winflash.fd",
         false},
        {"a path with a space", "7f2c3a400000-7f2c3a600000 rw-s 00001000 00:2a 1234    /mnt/ram/USB STICK/winflash.fd",
         true},
        {"another inode", "7f2c3a400000-7f2c3a600000 rw-s 00000000 00:2a 1235    /mnt/ram/tempdir/other.fd", false},
        {"another device", "7f2c3a400000-7f2c3a600000 rw-s 00000000 08:01 1234    /home/tech/winflash.fd", false},
        {"anonymous", "7ffd1c3e1000-7ffd1c402000 rw-p 00000000 00:00 0                          [stack]", false},
        {"a line cut short", "7f2c3a400000-7f2c3a600000 rw-s 00000000 00:2a", false},
        {"a device that is not hexadecimal", "7f2c3a400000-7f2c3a600000 rw-s 00000000 00:2x 1234 /x", false},
    };
    for (const auto& mapping : cases) {
        SCOPED_TRACE(mapping.what);
        EXPECT_EQ(mapsForWriting(mapping.line, 0, 0x2a, 1234), mapping.forWriting);
    }
}

constexpr std::int64_t msNs = 1'000'000;

timespec at(time_t seconds, long nanoseconds)
{
    timespec time = {};
    time.tv_sec = seconds;
    time.tv_nsec = nanoseconds;
    return time;
}

TEST(InputPolicyTest, AStampsStepFollowsItsUnits)
{
    EXPECT_EQ(stampStepNs(at(1'700'000'000, 0)), 2 * nanosecondsPerSecond);
    EXPECT_EQ(stampStepNs(at(1'700'000'000, 120 * msNs)), 10 * msNs);
    EXPECT_EQ(stampStepNs(at(1'700'000'000, 123'456'789)), 1);
}

TEST(InputPolicyTest, SettledByThisClock)
{
    constexpr std::int64_t tickNs = 4 * msNs;
    const timespec changed = at(1'700'000'000, 500 * msNs);
    const struct {
        const char* what;
        timespec now;
        std::int64_t stepNs;
        bool settled;
        std::int64_t pauseNs;
    } cases[] = {
        {"a fine stamp in the clock's tick", changed, 1, false, tickNs},
        {"a fine stamp a tick later", at(1'700'000'000, 504 * msNs), 1, true, 0},
        {"a whole second's stamp a second later", at(1'700'000'001, 500 * msNs), 2 * nanosecondsPerSecond, false,
         nanosecondsPerSecond},
        {"a whole second's stamp two seconds later", at(1'700'000'002, 500 * msNs), 2 * nanosecondsPerSecond, true, 0},
        {"a stamp just ahead of the clock", at(1'700'000'000, 497 * msNs), 1, false, tickNs},
        {"a stamp a tick ahead of a skewed clock", at(1'700'000'000, 496 * msNs), 1, true, 0},
        {"a stamp far ahead of a skewed clock", at(1'600'000'000, 0), 2 * nanosecondsPerSecond, true, 0},
        {"a stamp from long ago", at(1'800'000'000, 0), 2 * nanosecondsPerSecond, true, 0},
    };
    for (const auto& settle : cases) {
        SCOPED_TRACE(settle.what);
        std::int64_t pauseNs = -1;
        EXPECT_EQ(settledByThisClock(changed, settle.now, settle.stepNs, tickNs, pauseNs), settle.settled);
        if (!settle.settled) {
            EXPECT_EQ(pauseNs, settle.pauseNs);
        }
    }
}

TEST(InputPolicyTest, SettledSinceSeen)
{
    constexpr std::int64_t seenAtNs = 5 * nanosecondsPerSecond;
    constexpr std::int64_t windowsTickNs = 15'625'000;
    const struct {
        const char* what;
        std::int64_t nowNs;
        std::int64_t stepNs;
        bool settled;
        std::int64_t pauseNs;
    } cases[] = {
        {"a fine stamp as it is seen", seenAtNs, 1, false, windowsTickNs},
        {"a fine stamp just short of the coarsest clock's tick", seenAtNs + windowsTickNs - 1, 1, false, 1},
        {"a fine stamp a coarse tick after", seenAtNs + windowsTickNs, 1, true, 0},
        {"a whole second's stamp a second after", seenAtNs + nanosecondsPerSecond, 2 * nanosecondsPerSecond, false,
         nanosecondsPerSecond},
        {"a whole second's stamp two seconds after", seenAtNs + 2 * nanosecondsPerSecond, 2 * nanosecondsPerSecond,
         true, 0},
    };
    for (const auto& settle : cases) {
        SCOPED_TRACE(settle.what);
        std::int64_t pauseNs = -1;
        EXPECT_EQ(settledSinceSeen(seenAtNs, settle.nowNs, settle.stepNs, pauseNs), settle.settled);
        EXPECT_EQ(pauseNs, settle.pauseNs);
    }
}

TEST(InputPolicyTest, LeaseCountsWhileHeldWholeOrTrusted)
{
    constexpr std::int64_t trustedNs = 44 * nanosecondsPerSecond;
    EXPECT_TRUE(leaseStillCounts(true, 100 * nanosecondsPerSecond, trustedNs));
    EXPECT_TRUE(leaseStillCounts(true, 1, 0));
    EXPECT_TRUE(leaseStillCounts(false, trustedNs - 1, trustedNs));
    EXPECT_FALSE(leaseStillCounts(false, trustedNs, trustedNs));
    EXPECT_FALSE(leaseStillCounts(false, 0, 0));
}

} // namespace
