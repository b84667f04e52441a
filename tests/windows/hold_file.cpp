// hold_file PATH MILLISECONDS
// Holds PATH open as a virus scanner or an indexer might, without sharing
// the right to delete it, and says "held" on standard output. Once the
// tool's new image appears beside it, keeps it open MILLISECONDS longer.

#include "new_image.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: hold_file PATH MILLISECONDS\n", stderr);
        return 2;
    }
    const HANDLE held = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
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
