#include "host_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// A 32-bit host knows the length of a file past 2 GiB only with 64-bit file
// offsets; without them the length cannot be had at all, or wraps past
// 4 GiB. The files are sparse: they take no room on the disk.
TEST(LargeFile, LengthIsReadWhole)
{
    const fs::path path = fs::path(testing::TempDir()) / "large_file.fd";
    std::ofstream(path, std::ios::binary).close();
    for (const std::uint64_t length : {3 * gib, 4 * gib + 17, 5 * gib}) {
        fs::resize_file(path, length);
        const HostFile file = openForReading(path.string());
        ASSERT_NE(file, noFile) << length;
        FileStamp stamp;
        EXPECT_TRUE(readRegularFileStamp(file, stamp)) << length;
        EXPECT_EQ(stamp.length, length);
        closeInput(file);
    }
    fs::remove(path);
}

} // namespace
