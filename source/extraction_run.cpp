#include "extraction_run.h"

#include "image_locator.h"

#include <filesystem>
#include <iostream>

namespace {

constexpr int successStatus = 0;
constexpr int failureStatus = 1;

// "winflash.fd" in "tempdir", spelled with the host's directory separator:
// ".\\tempdir\\winflash.fd" on Windows, "./tempdir/winflash.fd" elsewhere.
std::string inputPath()
{
    return (std::filesystem::path(".") / "tempdir" / "winflash.fd").make_preferred().string();
}

void printBanner()
{
    std::cout << "Brindlecast" << std::endl;
    std::cout << "         https://brindlecast.example.org" << std::endl;
    std::cout << "               " << BRINDLECAST_RELEASE << std::endl;
}

// The start tag's position, and the byte there; with no start tag there is
// no byte to show.
void reportStart(const PackageBuffer& package, std::size_t startIt)
{
    std::cout << "Start pattern found at position: " << startIt << std::endl;
    std::cout << "Value at startIt: ";
    if (startIt < package.size()) {
        std::cout << package[startIt];
    }
    std::cout << std::endl;
}

} // namespace

RunSettings makeRunSettings()
{
    return RunSettings{
        .inputPath = inputPath(),
        .outputPath = "BIOSRom.bin",
        .startPattern = "$_IFLASH_BIOSIMG",
        .endPattern = "$_IFLASH_INI_IMG",
    };
}

bool extractImage(const PackageBuffer& package, const RunSettings& settings)
{
    const std::size_t startIt = findPattern(package, settings.startPattern);
    const std::size_t endIt = findPattern(package, settings.endPattern);
    reportStart(package, startIt);

    // Only the first of each tag counts, so an end tag before the first start
    // tag makes the package unusable even if another one follows.
    if (startIt == package.size() || endIt == package.size() || startIt >= endIt) {
        std::cerr << "Patterns not found or in wrong order." << std::endl;
        return false;
    }
    // The tags cannot overlap, so endIt >= startIt + 16 and neither bound wraps.
    const std::size_t imageStart = startIt + settings.startPattern.size() + headLength;
    const std::size_t imageEnd = endIt - tailLength;
    if (!writeRangeToFile(settings.outputPath, package, imageStart, imageEnd)) {
        return false;
    }
    std::cout << "BIOSRom.bin successfully created." << std::endl;
    return true;
}

int runExtraction()
{
    const RunSettings settings = makeRunSettings();
    printBanner();

    PackageBuffer package;
    if (!readFileToBuffer(settings.inputPath, package)) {
        std::cerr << "Can't find" << settings.inputPath << std::endl;
        return failureStatus;
    }
    return extractImage(package, settings) ? successStatus : failureStatus;
}
