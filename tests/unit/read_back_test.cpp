#include "host_shared.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace {

// A file as the read-back finds it: its bytes, the most that one read gives,
// and the read that fails, if any.
struct StoredFile {
    std::string bytes;
    std::size_t mostPerRead = readBackPieceLength;
    std::size_t failingRead = 0;
};

struct ReadBackCase {
    const char* name;
    std::string written;
    StoredFile stored;
    bool same;
};

std::string pattern(std::size_t length)
{
    std::string bytes(length, '\0');
    for (std::size_t index = 0; index < length; ++index) {
        bytes[index] = static_cast<char>(index * 7 + index / 251);
    }
    return bytes;
}

std::string withByteChanged(std::string bytes, std::size_t at)
{
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    return bytes;
}

bool readsBack(const ReadBackCase& each)
{
    std::vector<char> piece(readBackPieceLength);
    std::size_t reads = 0;
    return readsBackAs(each.written, piece.data(), [&each, &reads](std::size_t offset, char* data) -> std::ptrdiff_t {
        ++reads;
        if (reads == each.stored.failingRead) {
            return -1;
        }
        if (offset >= each.stored.bytes.size()) {
            return 0;
        }
        const std::size_t count =
            std::min({readBackPieceLength, each.stored.mostPerRead, each.stored.bytes.size() - offset});
        std::copy_n(each.stored.bytes.data() + offset, count, data);
        return static_cast<std::ptrdiff_t>(count);
    });
}

TEST(ReadBack, PassesOnlyTheSameBytesAndNoneAfterThem)
{
    const std::size_t piece = readBackPieceLength;
    const std::string image = pattern(2 * piece + 5);
    const std::string whole = pattern(2 * piece);
    const ReadBackCase cases[] = {
        {"the same, over three pieces", image, {image}, true},
        {"the same, whole pieces only, which ends on an empty read", whole, {whole}, true},
        {"the same, in short reads", image, {image, piece / 2}, false},
        {"one byte changed in the second piece", image, {withByteChanged(image, piece + 3)}, false},
        {"the last byte changed", image, {withByteChanged(image, image.size() - 1)}, false},
        {"the last byte missing", image, {image.substr(0, image.size() - 1)}, false},
        {"a whole piece missing", image, {image.substr(0, piece)}, false},
        {"nothing stored", image, {""}, false},
        {"a byte more than written", image, {image + "x"}, false},
        {"a byte after whole pieces", whole, {whole + "x"}, false},
        {"a failed read in the middle", image, {image, piece, 2}, false},
        {"a failed read where the end would be", whole, {whole, piece, 3}, false},
    };
    for (const ReadBackCase& each : cases) {
        EXPECT_EQ(readsBack(each), each.same) << each.name;
    }
}

} // namespace
