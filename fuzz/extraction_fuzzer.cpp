// The run's logic on an arbitrary package: locate the tags, check the bounds
// and write the image into a folder of the fuzzer's own. Afterwards the
// folder must hold exactly the bytes between the tags less the margins, or,
// when the package has no valid image, nothing at all.

#include "extraction_run.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t marginLength = 8;

RunSettings settings;
fs::path folder;

std::string readWhole(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void removeFolder()
{
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    folder = fs::temp_directory_path() / ("brindlecast-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::atexit(removeFolder);
    settings = makeRunSettings();
    settings.outputPath = (folder / "BIOSRom.bin").string();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    fs::remove(settings.outputPath);

    const PackageBuffer package(input.begin(), input.end());
    // A commit blocks every signal for the rest of the process; libFuzzer's
    // timeout and crash reports need them back for the next input.
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    const bool written = extractImage(package, settings);
    sigprocmask(SIG_SETMASK, &mask, nullptr);

    const std::size_t start = input.find(settings.startPattern);
    const std::size_t end = input.find(settings.endPattern);
    const bool valid = start != std::string_view::npos && end != std::string_view::npos && start < end &&
                       start + settings.startPattern.size() + marginLength < end - marginLength;
    require(written == valid);
    if (valid) {
        const std::size_t imageStart = start + settings.startPattern.size() + marginLength;
        require(readWhole(settings.outputPath) == input.substr(imageStart, end - marginLength - imageStart));
    }
    // Nothing but the image, if that, stays in the folder.
    const auto entries = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    require(entries == (valid ? 1 : 0));
    return 0;
}
