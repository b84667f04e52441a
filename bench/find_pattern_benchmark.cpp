// Throughput of the tag search on 64 MiB buffers with the tag at the very
// end, beside a byte-by-byte scan and plain memchr over the same buffers.

#include "image_locator.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t bufferLength = std::size_t{64} << 20;
constexpr std::string_view tag = "$_IFLASH_INI_IMG";
// No buffer holds this byte, so memchr for it reads the whole buffer.
constexpr char absentByte = '\0';

enum class Content { random, randomWithoutDollar, denseNearMisses };

std::vector<char> makeBuffer(Content content)
{
    std::vector<char> buffer(bufferLength);
    std::uint64_t state = 0x2545F4914F6CDD1DU;
    for (char& byte : buffer) {
        state ^= state << 13U;
        state ^= state >> 7U;
        state ^= state << 17U;
        // Random bytes from 1 to 255: every value but the absent one.
        byte = static_cast<char>(1 + (state >> 32U) % 255);
        if (content == Content::randomWithoutDollar && byte == '$') {
            byte = '#';
        }
    }
    if (content == Content::denseNearMisses) {
        // The first 15 bytes of each tag, over and over: a "$" every 15
        // bytes, and long runs that match a tag but for its last byte.
        constexpr std::string_view prefixes = "$_IFLASH_BIOSIM$_IFLASH_INI_IM";
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            buffer[i] = prefixes[i % prefixes.size()];
        }
    }
    std::memcpy(buffer.data() + buffer.size() - tag.size(), tag.data(), tag.size());
    return buffer;
}

const std::vector<char>& bufferOf(Content content)
{
    static const std::vector<char> buffers[] = {
        makeBuffer(Content::random),
        makeBuffer(Content::randomWithoutDollar),
        makeBuffer(Content::denseNearMisses),
    };
    return buffers[static_cast<int>(content)];
}

std::size_t byteByByteScan(const std::vector<char>& buffer, std::string_view pattern)
{
    for (std::size_t position = 0; position + pattern.size() <= buffer.size(); ++position) {
        std::size_t matched = 0;
        while (matched < pattern.size() && buffer[position + matched] == pattern[matched]) {
            ++matched;
        }
        if (matched == pattern.size()) {
            return position;
        }
    }
    return buffer.size();
}

void finish(benchmark::State& state)
{
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bufferLength));
}

void findPatternBenchmark(benchmark::State& state, Content content)
{
    const std::vector<char>& buffer = bufferOf(content);
    for (auto _ : state) {
        benchmark::DoNotOptimize(findPattern(buffer, tag));
    }
    finish(state);
}

void byteByByteBenchmark(benchmark::State& state, Content content)
{
    const std::vector<char>& buffer = bufferOf(content);
    for (auto _ : state) {
        benchmark::DoNotOptimize(byteByByteScan(buffer, tag));
    }
    finish(state);
}

void memchrBenchmark(benchmark::State& state, Content content)
{
    const std::vector<char>& buffer = bufferOf(content);
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::memchr(buffer.data(), absentByte, buffer.size()));
    }
    finish(state);
}

} // namespace

BENCHMARK_CAPTURE(findPatternBenchmark, random, Content::random);
BENCHMARK_CAPTURE(findPatternBenchmark, random_without_dollar, Content::randomWithoutDollar);
BENCHMARK_CAPTURE(findPatternBenchmark, dense_near_misses, Content::denseNearMisses);
BENCHMARK_CAPTURE(memchrBenchmark, random, Content::random);
BENCHMARK_CAPTURE(memchrBenchmark, random_without_dollar, Content::randomWithoutDollar);
BENCHMARK_CAPTURE(memchrBenchmark, dense_near_misses, Content::denseNearMisses);
BENCHMARK_CAPTURE(byteByByteBenchmark, random, Content::random);
BENCHMARK_CAPTURE(byteByByteBenchmark, random_without_dollar, Content::randomWithoutDollar);
BENCHMARK_CAPTURE(byteByByteBenchmark, dense_near_misses, Content::denseNearMisses);

BENCHMARK_MAIN();
