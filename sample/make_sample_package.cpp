// Writes a synthetic flash data file: a lead-in, the start tag, an image of
// the requested size between two 8-byte margins, the end tag and a rest.
// The bytes are the same on every run, so a package made here can be
// compared byte for byte. The file's folder is made when it is missing, so
// that "tempdir/winflash.fd" in an empty folder gives a package there.
//
//   make_sample_package PACKAGE-FILE IMAGE-BYTES [random|near-misses]
//
// "random" (the default) fills everything but the tags with random bytes;
// "near-misses" fills the lead-in and the image with the first 15 bytes of
// each tag, over and over, the hardest content for the tag search.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

constexpr std::string_view startTag = "$_IFLASH_BIOSIMG";
constexpr std::string_view endTag = "$_IFLASH_INI_IMG";
constexpr std::string_view nearMisses = "$_IFLASH_BIOSIM$_IFLASH_INI_IM";
constexpr std::size_t marginLength = 8;
constexpr std::size_t leadInLength = 4096;
constexpr std::size_t restLength = 4096;
constexpr std::uint64_t seed = 0x9E3779B97F4A7C15U;

// xorshift64: fast and the same everywhere; the bytes only need to look
// like firmware, not be unpredictable.
void fillRandom(char* bytes, std::size_t count, std::uint64_t& state)
{
    for (std::size_t i = 0; i < count; ++i) {
        state ^= state << 13U;
        state ^= state >> 7U;
        state ^= state << 17U;
        bytes[i] = static_cast<char>(state & 0xFFU);
    }
}

void fillNearMisses(char* bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = nearMisses[i % nearMisses.size()];
    }
}

void put(char* at, std::string_view text)
{
    std::copy(text.begin(), text.end(), at);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string kind = argc == 4 ? argv[3] : "random";
    if ((argc != 3 && argc != 4) || (kind != "random" && kind != "near-misses")) {
        std::cerr << "usage: make_sample_package PACKAGE-FILE IMAGE-BYTES [random|near-misses]" << std::endl;
        return 2;
    }
    const std::string path = argv[1];
    std::size_t imageLength = 0;
    const std::string_view lengthText = argv[2];
    if (std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), imageLength).ec != std::errc{}) {
        std::cerr << "IMAGE-BYTES must be a number of bytes: " << lengthText << std::endl;
        return 2;
    }

    std::vector<char> package(leadInLength + startTag.size() + marginLength + imageLength + marginLength +
                              endTag.size() + restLength);
    std::uint64_t state = seed;
    fillRandom(package.data(), package.size(), state);
    if (kind == "near-misses") {
        fillNearMisses(package.data(), leadInLength);
        fillNearMisses(package.data() + leadInLength + startTag.size() + marginLength, imageLength);
    }
    put(package.data() + leadInLength, startTag);
    put(package.data() + package.size() - restLength - endTag.size(), endTag);

    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code folderError;
    if (!folder.empty()) {
        std::filesystem::create_directories(folder, folderError);
    }
    if (folderError) {
        std::cerr << "cannot create " << folder.string() << ": " << folderError.message() << std::endl;
        return 1;
    }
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
