// hold_for_writing PATH MILLISECONDS [exclusive]
// Holds PATH open for writing, as an unpacker still at work does: sharing
// only the right to read it, or, with "exclusive", no right at all. Says
// "held" on standard output, and closes it MILLISECONDS later.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    const bool exclusive = argc == 4 && std::strcmp(argv[3], "exclusive") == 0;
    if (argc != 3 && !exclusive) {
        std::fputs("usage: hold_for_writing PATH MILLISECONDS [exclusive]\n", stderr);
        return 2;
    }
    const HANDLE held = CreateFileA(argv[1], GENERIC_WRITE, exclusive ? 0 : FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open %s for writing: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    std::puts("held");
    std::fflush(stdout);
    Sleep(std::strtoul(argv[2], nullptr, 10));
    CloseHandle(held);
    return 0;
}
