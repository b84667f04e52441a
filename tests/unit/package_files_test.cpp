/*
 * Checks the loader and the writer on real files, inside a folder that the fixture creates before
 * each test and removes after it. The tests prepare files with plain streams, call the function
 * under test, then look at three things: its result, the exact text on standard error, and what
 * the folder holds. The listing matters as much as the content, because a temporary file left
 * behind by the writer would show up there as an extra name.
 */
#include "package_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class PackageFilesTest : public testing::Test {
  protected:
    void SetUp() override
    {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        // The test's name keeps tests that run at the same time in separate processes apart.
        // Clearing the folder first removes what a run that never reached TearDown left.
        folder = fs::path(testing::TempDir()) / (std::string("package_files_") + test->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
    }

    void TearDown() override { fs::remove_all(folder); }

    std::string pathOf(const std::string& name) const { return (folder / name).string(); }

    // Lists names in no particular order and does not descend into directories, so comparing the
    // result with a list is dependable only for a single expected name.
    std::vector<std::string> filesInFolder() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    fs::path folder;
};

void writeFile(const std::string& path, const std::string& content)
{
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the caller goes on.
    std::ofstream(path, std::ios::binary) << content;
}

// A missing file also reads as an empty string.
std::string readFile(const std::string& path)
{
    std::ostringstream content;
    content << std::ifstream(path, std::ios::binary).rdbuf();
    return content.str();
}

PackageBuffer bufferOf(const std::string& content)
{
    return {content.begin(), content.end()};
}

TEST_F(PackageFilesTest, LoaderReadsEveryByteValue)
{
    // A few bytes, and a few MiB that are not a whole number of pages.
    for (const std::size_t length : {std::size_t{300}, (std::size_t{5} << 20) + 3}) {
        std::string content(length, '\0');
        for (std::size_t i = 0; i < length; ++i) {
            // The second term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but
            // byte 4096 is 28672 + 16, which leaves 16. Data displaced by a page therefore
            // compares unequal.
            content[i] = static_cast<char>(i * 7 + i / 251);
        }
        writeFile(pathOf("package.fd"), content);

        PackageBuffer buffer;
        ASSERT_TRUE(readFileToBuffer(pathOf("package.fd"), buffer)) << length;
        EXPECT_TRUE(buffer == bufferOf(content)) << length;
    }
}

TEST_F(PackageFilesTest, LoaderTakesAnEmptyFile)
{
    writeFile(pathOf("empty.fd"), "");
    PackageBuffer buffer;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(readFileToBuffer(pathOf("empty.fd"), buffer));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(buffer.empty());
}

TEST_F(PackageFilesTest, LoaderReportsAMissingFile)
{
    PackageBuffer buffer;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(readFileToBuffer(pathOf("missing.fd"), buffer));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open file: " + pathOf("missing.fd") + "\n");
}

// The message expected is the one for reading, not the one for opening.
TEST_F(PackageFilesTest, LoaderReportsADirectoryAsUnreadable)
{
    fs::create_directory(pathOf("package.fd"));
    PackageBuffer buffer;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(readFileToBuffer(pathOf("package.fd"), buffer));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to read file: " + pathOf("package.fd") + "\n");
}

TEST_F(PackageFilesTest, WriterRejectsBoundsOutsideTheBufferWithoutTouchingTheFile)
{
    const PackageBuffer buffer = bufferOf("0123456789");
    struct Bounds {
        std::size_t start;
        std::size_t end;
    };
    // With 10 bytes in the buffer: empty ranges at the middle, end and start, a reversed one, and
    // one that ends a byte too far.
    for (const Bounds bounds : {Bounds{4, 4}, Bounds{5, 4}, Bounds{0, 11}, Bounds{10, 10}, Bounds{0, 0}}) {
        SCOPED_TRACE(testing::Message() << bounds.start << ".." << bounds.end);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(writeRangeToFile(pathOf("BIOSRom.bin"), buffer, bounds.start, bounds.end));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid start or end position.\n");
        EXPECT_TRUE(filesInFolder().empty());
    }
}

TEST_F(PackageFilesTest, WriterCopiesTheWholeBuffer)
{
    // The s suffix keeps the zero byte; a plain literal would end at "whole". The "\r\n" would
    // expose any newline translation.
    const std::string content = "whole\0buffer\r\nend"s;
    const PackageBuffer buffer = bufferOf(content);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(writeRangeToFile(pathOf("BIOSRom.bin"), buffer, 0, buffer.size()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(readFile(pathOf("BIOSRom.bin")), content);
    EXPECT_EQ(filesInFolder(), std::vector<std::string>{"BIOSRom.bin"});
}

TEST_F(PackageFilesTest, WriterReplacesALongerFileWithTheRangeAlone)
{
    // Any of the old 1000 bytes surviving past the four new ones would show in the comparison.
    writeFile(pathOf("BIOSRom.bin"), std::string(1000, 'o'));
    const PackageBuffer buffer = bufferOf("0123456789");
    EXPECT_TRUE(writeRangeToFile(pathOf("BIOSRom.bin"), buffer, 3, 7));
    EXPECT_EQ(readFile(pathOf("BIOSRom.bin")), "3456");
    EXPECT_EQ(filesInFolder(), std::vector<std::string>{"BIOSRom.bin"});
}

TEST_F(PackageFilesTest, WriterReportsAFolderThatDoesNotExist)
{
    const std::string path = pathOf("missing/BIOSRom.bin");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(writeRangeToFile(path, bufferOf("0123456789"), 0, 10));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open output file: " + path + "\n");
    EXPECT_TRUE(filesInFolder().empty());
}

TEST_F(PackageFilesTest, WriterLeavesADirectoryInThePlaceOfTheFileAlone)
{
    fs::create_directory(pathOf("BIOSRom.bin"));
    // The file inside shows that the directory was neither emptied nor replaced by a new one.
    writeFile(pathOf("BIOSRom.bin/kept"), "kept");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(writeRangeToFile(pathOf("BIOSRom.bin"), bufferOf("0123456789"), 0, 10));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open output file: " + pathOf("BIOSRom.bin") + "\n");
    EXPECT_EQ(filesInFolder(), std::vector<std::string>{"BIOSRom.bin"});
    EXPECT_EQ(readFile(pathOf("BIOSRom.bin/kept")), "kept");
}

} // namespace
