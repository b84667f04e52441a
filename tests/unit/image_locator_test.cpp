#include "image_locator.h"
#include "reference_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view startTag = "$_IFLASH_BIOSIMG";
constexpr std::string_view endTag = "$_IFLASH_INI_IMG";

std::size_t find(std::string_view buffer, std::string_view pattern)
{
    return findPattern(std::span<const char>(buffer.data(), buffer.size()), pattern);
}

std::string filler(std::size_t length)
{
    return std::string(length, 'x');
}

struct SearchCase {
    const char* name;
    std::string buffer;
    std::string_view pattern;
    std::size_t expected;
};

// Lengths around 16 and 32 put tags across the boundaries of the blocks that
// the search tests at once, and into the tail that it tests one by one.
std::vector<SearchCase> searchCases()
{
    const std::string startPrefix(startTag.substr(0, 15));
    return {
        {"empty buffer", "", startTag, 0},
        {"buffer shorter than the tag", startPrefix, startTag, 15},
        {"tag is the whole buffer", std::string(startTag), startTag, 0},
        {"tag at 0", std::string(startTag) + filler(100), startTag, 0},
        {"tag at the very end", filler(100) + std::string(startTag), startTag, 100},
        {"tag ends one byte before the end", filler(99) + std::string(startTag) + "y", startTag, 99},
        {"tag truncated at the end", filler(100) + startPrefix, startTag, 115},
        {"tag in other letter case", filler(20) + "$_iflash_biosimg" + filler(20), startTag, 56},
        {"first and last byte match, middle does not", filler(7) + "$_IFLASH_XXXXIMG" + filler(40), startTag, 63},
        {"overlapping near-misses before the tag", "$$_IF$_IFLASH_BIO$_IFLASH_BIOSIM" + std::string(startTag), startTag,
         32},
        {"repeated prefixes, no tag", startPrefix + startPrefix + startPrefix + startPrefix, startTag, 60},
        {"several occurrences: the first counts",
         filler(40) + std::string(startTag) + filler(3) + std::string(startTag) + std::string(startTag), startTag, 40},
        {"other tag only", filler(33) + std::string(endTag), startTag, 49},
        {"end tag after a start tag", std::string(startTag) + std::string(endTag), endTag, 16},
        {"tag right after a block boundary", filler(17) + std::string(startTag) + filler(31), startTag, 17},
        {"tag across the last whole block", filler(29) + std::string(startTag) + filler(2), startTag, 29},
        {"single-byte pattern", filler(50) + "$", "$", 50},
        {"empty pattern matches at 0", filler(5), "", 0},
    };
}

TEST(FindPattern, AnswersThePlainScan)
{
    for (const SearchCase& test : searchCases()) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(find(test.buffer, test.pattern), test.expected);
        EXPECT_EQ(referenceScan(test.buffer, test.pattern), test.expected);
    }
}

TEST(FindPattern, NeverReadsPastTheBuffer)
{
    // Each buffer ends where its own allocation ends, so a read beyond it is
    // caught by a sanitizer or a guard page rather than passing unseen. From
    // 79 bytes on, whole blocks of 64 starting positions are tested at once,
    // so the lengths reach well past one block. Every position is a
    // candidate by its first byte, and the last byte is one by its own.
    for (std::size_t length = 0; length <= 200; ++length) {
        std::vector<char> noTag(length, '$');
        if (length >= 1) {
            noTag.back() = 'G';
        }
        EXPECT_EQ(findPattern(noTag, startTag), length) << "length " << length;
        if (length >= startTag.size()) {
            std::vector<char> tagAtTheEnd(length, '$');
            std::copy(startTag.begin(), startTag.end(),
                      tagAtTheEnd.end() - static_cast<std::ptrdiff_t>(startTag.size()));
            EXPECT_EQ(findPattern(tagAtTheEnd, startTag), length - startTag.size()) << "length " << length;
        }
    }
}

// Random buffers with tags, broken tags and tag prefixes planted at random
// places; the answer must always be the plain scan's.
TEST(FindPattern, AgreesWithThePlainScanOnRandomBuffers)
{
    std::mt19937_64 random(20250201);
    // A length or a position below `bound`, in the host's size_t.
    const auto below = [&random](std::size_t bound) {
        return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
    };
    const std::string alphabet = "$_IFLASHBOSMGN";
    for (int round = 0; round < 4000; ++round) {
        std::string buffer(below(300), '\0');
        const bool narrow = random() % 2 == 0;
        for (char& byte : buffer) {
            byte = narrow ? alphabet[below(alphabet.size())] : static_cast<char>(random());
        }
        const int plants = static_cast<int>(random() % 4);
        for (int plant = 0; plant < plants && buffer.size() >= startTag.size(); ++plant) {
            std::string piece(random() % 2 == 0 ? startTag : endTag);
            piece.resize(below(piece.size() + 1));
            if (!piece.empty() && random() % 3 == 0) {
                char& flipped = piece[below(piece.size())];
                flipped = static_cast<char>(flipped ^ 0x20);
            }
            buffer.replace(below(buffer.size() - piece.size() + 1), piece.size(), piece);
        }
        for (const std::string_view pattern : {startTag, endTag}) {
            ASSERT_EQ(find(buffer, pattern), referenceScan(buffer, pattern)) << "round " << round;
        }
    }
}

} // namespace
