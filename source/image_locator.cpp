#include "image_locator.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// A candidate position must match the pattern's first and last byte before
// the whole pattern is compared there. On ordinary data, and on data full of
// tag prefixes, almost no position passes both, so the scan runs at the speed
// of reading the buffer.
bool matchesAt(const char* candidate, std::string_view pattern)
{
    return candidate[0] == pattern.front() && candidate[pattern.size() - 1] == pattern.back() &&
           std::memcmp(candidate, pattern.data(), pattern.size()) == 0;
}

#if defined(__SSE2__)
constexpr std::size_t blockLength = 16;

// Tests the positions from 0 on, sixteen at a time, while a whole block of
// them can start a match. Answers the first matching position, or the first
// position it has not tested; the caller goes on from there one by one.
std::size_t skipUnmatchedBlocks(const char* data, std::size_t lastStart, std::string_view pattern)
{
    const __m128i first = _mm_set1_epi8(pattern.front());
    const __m128i last = _mm_set1_epi8(pattern.back());
    const std::size_t lastOffset = pattern.size() - 1;
    std::size_t position = 0;
    for (; position + (blockLength - 1) <= lastStart; position += blockLength) {
        const __m128i atFirst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + position));
        const __m128i atLast = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + position + lastOffset));
        auto candidates = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(atFirst, first), _mm_cmpeq_epi8(atLast, last))));
        while (candidates != 0) {
            const std::size_t candidate = position + static_cast<std::size_t>(__builtin_ctz(candidates));
            if (std::memcmp(data + candidate, pattern.data(), pattern.size()) == 0) {
                return candidate;
            }
            candidates &= candidates - 1;
        }
    }
    return position;
}
#else
// Without a vector unit every position is tested one by one.
std::size_t skipUnmatchedBlocks(const char* /*data*/, std::size_t /*lastStart*/, std::string_view /*pattern*/)
{
    return 0;
}
#endif

} // namespace

std::size_t findPattern(std::span<const char> buffer, std::string_view pattern)
{
    const std::size_t length = buffer.size();
    if (length < pattern.size()) {
        return length;
    }
    if (pattern.empty()) {
        return 0;
    }
    const char* data = buffer.data();
    const std::size_t lastStart = length - pattern.size();
    for (std::size_t position = skipUnmatchedBlocks(data, lastStart, pattern); position <= lastStart; ++position) {
        if (matchesAt(data + position, pattern)) {
            return position;
        }
    }
    return length;
}
