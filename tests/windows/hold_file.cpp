// hold_file PATH MILLISECONDS [reading-only]
// Holds PATH open as a virus scanner or an indexer might, without sharing
// the right to delete it, nor, with "reading-only", the right to write it,
// and says "held" on standard output. Once the tool's new image appears
// beside it, keeps it open MILLISECONDS longer.

#include "new_image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    const bool readingOnly = argc == 4 && std::strcmp(argv[3], "reading-only") == 0;
    if (argc != 3 && !readingOnly) {
        std::fputs("usage: hold_file PATH MILLISECONDS [reading-only]\n", stderr);
        return 2;
    }
    const DWORD sharing = readingOnly ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
    const HANDLE held =
        CreateFileA(argv[1], GENERIC_READ, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open %s: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    std::puts("held");
    std::fflush(stdout);
    const bool seen = waitForNewImage(argv[1], nullptr);
    Sleep(std::strtoul(argv[2], nullptr, 10));
    CloseHandle(held);
    return seen ? 0 : 1;
}
