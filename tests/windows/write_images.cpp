// write_images COUNT
// Writes BIOSRom.bin in the current folder COUNT times in one process, as a
// test that goes on after a commit does, each time with other bytes. Ends
// with status 0 when every write succeeded; the last is "image COUNT-1".

#include "package_files.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: write_images COUNT\n", stderr);
        return 2;
    }
    const unsigned long count = std::strtoul(argv[1], nullptr, 10);
    for (unsigned long run = 0; run < count; ++run) {
        const std::string image = "image " + std::to_string(run);
        const PackageBuffer buffer(image.begin(), image.end());
        if (!writeRangeToFile("BIOSRom.bin", buffer, 0, buffer.size())) {
            std::fprintf(stderr, "write %lu of %lu failed\n", run + 1, count);
            return 1;
        }
    }
    return 0;
}
