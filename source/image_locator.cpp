#include "image_locator.h"

#include <bit>
#include <cstdint>
#include <cstring>

// The block test needs a vector unit with a byte comparison and a quick
// "any lane set" answer: SSE2, or AArch64's NEON (vmaxvq_u8 is AArch64's
// alone). 32-bit Arm tests the positions one by one.
#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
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

#if defined(__SSE2__) || defined(__aarch64__)
// Positions are tested 16 to a vector, 64 to a block.
constexpr std::size_t laneLength = 16;
constexpr std::size_t lanesPerBlock = 4;
constexpr std::size_t blockLength = lanesPerBlock * laneLength;
// How far ahead of the scan the next cache line is asked for. The scan reads
// two streams (first and last byte), which the hardware prefetcher alone does
// not keep fed: asking 4 KiB ahead took the scan of a 64 MiB buffer from
// 5.5 to about 8 GB/s, past memchr, on the benchmark machine.
constexpr std::size_t prefetchDistance = 4096;
#endif

#if defined(__SSE2__)

// One byte for each of the 16 positions from `at`: all ones where the byte
// there is the pattern's first byte and the byte `lastOffset` further on is
// its last byte.
__m128i candidatesInLane(const char* at, std::size_t lastOffset, __m128i first, __m128i last)
{
    const __m128i atFirst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i atLast = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + lastOffset));
    return _mm_and_si128(_mm_cmpeq_epi8(atFirst, first), _mm_cmpeq_epi8(atLast, last));
}

std::uint64_t laneBits(__m128i lane, unsigned shift)
{
    return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(lane))} << shift;
}

// Tests the positions from 0 on, a block of 64 at a time, while a whole
// block of them can start a match. Answers the first matching position, or
// the first position it has not tested; the caller goes on from there one
// by one.
std::size_t skipUnmatchedBlocks(const char* data, std::size_t lastStart, std::string_view pattern)
{
    const __m128i first = _mm_set1_epi8(pattern.front());
    const __m128i last = _mm_set1_epi8(pattern.back());
    const std::size_t lastOffset = pattern.size() - 1;
    std::size_t position = 0;
    for (; position + (blockLength - 1) <= lastStart; position += blockLength) {
        const char* block = data + position;
        // A hint, never a read: an address past the buffer does no harm.
        _mm_prefetch(block + prefetchDistance, _MM_HINT_T0);
        const __m128i lane0 = candidatesInLane(block, lastOffset, first, last);
        const __m128i lane1 = candidatesInLane(block + laneLength, lastOffset, first, last);
        const __m128i lane2 = candidatesInLane(block + 2 * laneLength, lastOffset, first, last);
        const __m128i lane3 = candidatesInLane(block + 3 * laneLength, lastOffset, first, last);
        // Almost every block has no candidate at all: one test says so.
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(lane0, lane1), _mm_or_si128(lane2, lane3))) == 0) {
            continue;
        }
        std::uint64_t candidates = laneBits(lane0, 0) | laneBits(lane1, 16) | laneBits(lane2, 32) | laneBits(lane3, 48);
        while (candidates != 0) {
            const std::size_t candidate = position + static_cast<std::size_t>(std::countr_zero(candidates));
            if (std::memcmp(data + candidate, pattern.data(), pattern.size()) == 0) {
                return candidate;
            }
            candidates &= candidates - 1;
        }
    }
    return position;
}
#elif defined(__aarch64__)
// The same block test as above, in NEON, which every AArch64 processor has.

uint8x16_t candidatesInLane(const char* at, std::size_t lastOffset, uint8x16_t first, uint8x16_t last)
{
    const uint8x16_t atFirst = vld1q_u8(reinterpret_cast<const std::uint8_t*>(at));
    const uint8x16_t atLast = vld1q_u8(reinterpret_cast<const std::uint8_t*>(at + lastOffset));
    return vandq_u8(vceqq_u8(atFirst, first), vceqq_u8(atLast, last));
}

// Four bits for each of the lane's 16 positions, all ones at a candidate:
// NEON has no byte mask like SSE2's movemask.
std::uint64_t laneNibbles(uint8x16_t lane)
{
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(lane), 4)), 0);
}

std::size_t skipUnmatchedBlocks(const char* data, std::size_t lastStart, std::string_view pattern)
{
    const uint8x16_t first = vdupq_n_u8(static_cast<std::uint8_t>(pattern.front()));
    const uint8x16_t last = vdupq_n_u8(static_cast<std::uint8_t>(pattern.back()));
    const std::size_t lastOffset = pattern.size() - 1;
    std::size_t position = 0;
    for (; position + (blockLength - 1) <= lastStart; position += blockLength) {
        const char* block = data + position;
        // A hint, never a read: an address past the buffer does no harm.
        __builtin_prefetch(block + prefetchDistance);
        const uint8x16_t lanes[lanesPerBlock] = {
            candidatesInLane(block, lastOffset, first, last),
            candidatesInLane(block + laneLength, lastOffset, first, last),
            candidatesInLane(block + 2 * laneLength, lastOffset, first, last),
            candidatesInLane(block + 3 * laneLength, lastOffset, first, last),
        };
        // Almost every block has no candidate at all: one test says so.
        if (vmaxvq_u8(vorrq_u8(vorrq_u8(lanes[0], lanes[1]), vorrq_u8(lanes[2], lanes[3]))) == 0) {
            continue;
        }
        for (std::size_t lane = 0; lane < lanesPerBlock; ++lane) {
            for (std::uint64_t nibbles = laneNibbles(lanes[lane]); nibbles != 0;) {
                const auto bit = static_cast<unsigned>(std::countr_zero(nibbles));
                const std::size_t candidate = position + lane * laneLength + bit / 4;
                if (std::memcmp(data + candidate, pattern.data(), pattern.size()) == 0) {
                    return candidate;
                }
                nibbles &= ~(std::uint64_t{0xF} << (bit & ~3U));
            }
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
