#pragma once

// What the Windows test programs share: waiting for the tool's new image.

#include <string>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// How often, and for how long at most, the folder is looked at.
inline constexpr DWORD pollMs = 1;
inline constexpr DWORD patienceMs = 60000;

// True once a new image for `target` exists beside it, a file named
// "<target>.<pid>-<n>.tmp"; false if `process` ends first, or after
// `patienceMs`. `process` may be null.
inline bool waitForNewImage(const std::string& target, HANDLE process)
{
    const std::string pattern = target + ".*.tmp";
    for (DWORD waited = 0; waited < patienceMs; waited += pollMs) {
        WIN32_FIND_DATAA found;
        const HANDLE search = FindFirstFileA(pattern.c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            FindClose(search);
            return true;
        }
        if (process != nullptr && WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
            return false;
        }
        Sleep(pollMs);
    }
    return false;
}
