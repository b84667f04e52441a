// The fast tag search against the plain scan, on arbitrary buffers and
// patterns. The first input byte picks the pattern's length (0 to 32), the
// next bytes are the pattern, the rest is the buffer; both tags are searched
// for in the buffer as well.

#include "image_locator.h"
#include "reference_scan.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t longestPattern = 32;

void expectPlainScanAnswer(const std::vector<char>& buffer, std::string_view pattern)
{
    if (findPattern(buffer, pattern) != referenceScan(std::string_view(buffer.data(), buffer.size()), pattern)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const char* bytes = reinterpret_cast<const char*>(data);
    const std::size_t patternLength = std::min<std::size_t>(data[0] % (longestPattern + 1), size - 1);
    const std::string_view pattern(bytes + 1, patternLength);
    // A buffer of its own, exactly as long as it must be, so that a read past
    // its end is caught.
    const std::vector<char> buffer(bytes + 1 + patternLength, bytes + size);

    expectPlainScanAnswer(buffer, pattern);
    expectPlainScanAnswer(buffer, "$_IFLASH_BIOSIMG");
    expectPlainScanAnswer(buffer, "$_IFLASH_INI_IMG");
    return 0;
}
