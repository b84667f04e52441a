// try_writing PATH
// Opens PATH for writing, sharing every right, and closes it again at once,
// writing nothing, over and over without a pause, so that even a short read
// by another program is seen. Says "ready" after the first open.
// Says "kept out" once an open is refused because another program has PATH
// open without sharing the right to write, and "let in" once one is granted
// again after that, then ends. Ends with status 1 if that takes longer than
// the patience of the tests' programs.

#include "new_image.h"

#include <cstdio>

namespace {

constexpr DWORD everyShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// True when PATH opens for writing; `error` says why not.
bool opensForWriting(const char* path, DWORD& error)
{
    const HANDLE file =
        CreateFileA(path, GENERIC_WRITE, everyShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    CloseHandle(file);
    return true;
}

void say(const char* line)
{
    std::puts(line);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: try_writing PATH\n", stderr);
        return 2;
    }
    DWORD error = ERROR_SUCCESS;
    if (!opensForWriting(argv[1], error)) {
        std::fprintf(stderr, "cannot open %s for writing: error %lu\n", argv[1], error);
        return 1;
    }
    say("ready");
    bool keptOut = false;
    const ULONGLONG deadline = GetTickCount64() + patienceMs;
    while (GetTickCount64() < deadline) {
        const bool granted = opensForWriting(argv[1], error);
        if (granted && keptOut) {
            say("let in");
            return 0;
        }
        if (!granted && !keptOut) {
            if (error != ERROR_SHARING_VIOLATION) {
                std::fprintf(stderr, "cannot open %s for writing: error %lu\n", argv[1], error);
                return 1;
            }
            keptOut = true;
            say("kept out");
        }
    }
    return 1;
}
