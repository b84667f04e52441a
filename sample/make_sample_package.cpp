// Writes a synthetic flash data file: random bytes around a start tag, an
// image of the requested size and an end tag. The bytes are the same on
// every run, so a package made here can be compared byte for byte.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view startTag = "$_IFLASH_BIOSIMG";
constexpr std::string_view endTag = "$_IFLASH_INI_IMG";
constexpr std::size_t marginLength = 8;
constexpr std::size_t leadInLength = 4096;
constexpr std::size_t restLength = 4096;
constexpr std::uint64_t seed = 0x9E3779B97F4A7C15U;

// xorshift64: fast and the same everywhere; the bytes only need to look
// like firmware, not be unpredictable.
void appendRandomBytes(std::vector<char>& package, std::size_t count, std::uint64_t& state)
{
    for (std::size_t i = 0; i < count; ++i) {
        state ^= state << 13U;
        state ^= state >> 7U;
        state ^= state << 17U;
        package.push_back(static_cast<char>(state & 0xFFU));
    }
}

void appendText(std::vector<char>& package, std::string_view text)
{
    package.insert(package.end(), text.begin(), text.end());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: make_sample_package PACKAGE-FILE IMAGE-BYTES" << std::endl;
        return 2;
    }
    const std::string path = argv[1];
    const std::size_t imageLength = std::strtoull(argv[2], nullptr, 10);

    std::uint64_t state = seed;
    std::vector<char> package;
    package.reserve(leadInLength + 2 * (startTag.size() + marginLength) + imageLength + restLength);
    appendRandomBytes(package, leadInLength, state);
    appendText(package, startTag);
    appendRandomBytes(package, marginLength + imageLength + marginLength, state);
    appendText(package, endTag);
    appendRandomBytes(package, restLength, state);

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::cerr << "cannot create " << path << std::endl;
        return 1;
    }
    const bool written = std::fwrite(package.data(), 1, package.size(), file) == package.size();
    if (std::fclose(file) != 0 || !written) {
        std::cerr << "cannot write " << path << std::endl;
        return 1;
    }
    return 0;
}
