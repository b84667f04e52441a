// The host file calls on Windows.

#include "host_files.h"

#include <cwchar>
#include <filesystem>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

// Names tried for the temporary image before giving up.
constexpr int temporaryNameAttempts = 100;

// A scanner or an indexer often holds a fresh file open for a moment, and
// Windows refuses to replace a file that is open: the move is tried again,
// with growing pauses, for about two seconds in all.
constexpr DWORD firstMovePauseMs = 10;
constexpr DWORD allMovePausesMs = 2000;

// The named temporary that the console control handler removes.
wchar_t pendingPath[MAX_PATH * 4];
volatile LONG pendingPathSet = 0;

HANDLE handleOf(HostFile file)
{
    return reinterpret_cast<HANDLE>(file);
}

HostFile fileOf(HANDLE handle)
{
    return handle == INVALID_HANDLE_VALUE ? noFile : reinterpret_cast<HostFile>(handle);
}

std::wstring widen(const std::string& text)
{
    return std::filesystem::path(text).wstring();
}

// Ctrl-C, Ctrl-Break, a closed console window, a logoff or a shutdown: the
// temporary goes, then the default handler ends the process. While the file
// is still open it carries a delete disposition and needs no help.
BOOL WINAPI removePendingOnControl(DWORD /*event*/)
{
    if (pendingPathSet != 0) {
        DeleteFileW(pendingPath);
    }
    return FALSE;
}

void guardAgainstConsoleEvents()
{
    static bool guarded = false;
    if (!guarded) {
        guarded = true;
        SetConsoleCtrlHandler(removePendingOnControl, TRUE);
    }
}

bool setPendingPath(const std::wstring& path)
{
    pendingPathSet = 0;
    if (path.size() >= sizeof pendingPath / sizeof pendingPath[0]) {
        return false;
    }
    std::wmemcpy(pendingPath, path.c_str(), path.size() + 1);
    pendingPathSet = 1;
    return true;
}

void clearPendingPath()
{
    pendingPathSet = 0;
}

// Marks an open file to be deleted when its last handle closes, or takes the
// mark off again; with it a killed process leaves no file behind.
bool setDeleteOnClose(HostFile file, bool deleteOnClose)
{
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = deleteOnClose ? TRUE : FALSE;
    return SetFileInformationByHandle(handleOf(file), FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

bool isMoveRefusedForAMoment(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

} // namespace

// A directory is not opened without FILE_FLAG_BACKUP_SEMANTICS.
HostFile openForReading(const std::string& path)
{
    return fileOf(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

bool regularFileLength(HostFile file, std::uint64_t& length)
{
    LARGE_INTEGER size = {};
    if (GetFileType(handleOf(file)) != FILE_TYPE_DISK || GetFileSizeEx(handleOf(file), &size) == 0 ||
        size.QuadPart < 0) {
        return false;
    }
    length = static_cast<std::uint64_t>(size.QuadPart);
    return true;
}

void closeInput(HostFile file)
{
    CloseHandle(handleOf(file));
}

std::ptrdiff_t readSome(HostFile file, char* data, std::size_t count)
{
    DWORD moved = 0;
    if (ReadFile(handleOf(file), data, static_cast<DWORD>(count), &moved, nullptr) == 0) {
        return -1;
    }
    return static_cast<std::ptrdiff_t>(moved);
}

std::ptrdiff_t writeSome(HostFile file, const char* data, std::size_t count)
{
    DWORD moved = 0;
    if (WriteFile(handleOf(file), data, static_cast<DWORD>(count), &moved, nullptr) == 0) {
        return -1;
    }
    return static_cast<std::ptrdiff_t>(moved);
}

bool createNewFileBeside(const std::string& path, NewFile& image)
{
    guardAgainstConsoleEvents();
    for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt) {
        const std::string candidate =
            path + "." + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt) + ".tmp";
        const std::wstring wideCandidate = widen(candidate);
        if (!setPendingPath(wideCandidate)) {
            return false;
        }
        const HostFile file = fileOf(CreateFileW(wideCandidate.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file != noFile) {
            image.file = file;
            image.temporaryPath = candidate;
            // Best effort: without the mark, the console control handler
            // still removes the file on Ctrl-C.
            setDeleteOnClose(file, true);
            return true;
        }
        clearPendingPath();
        if (GetLastError() != ERROR_FILE_EXISTS) {
            return false;
        }
    }
    return false;
}

void startWriteBack(const NewFile& /*image*/, std::uint64_t /*offset*/, std::size_t /*length*/) {}

bool syncNewFile(const NewFile& image)
{
    return FlushFileBuffers(handleOf(image.file)) != 0;
}

// The file has had its name from the start; here it loses its mark, so that
// it lasts once it is closed.
// cppcheck-suppress constParameter ; the Linux side sets the name here
bool nameNewFile(NewFile& image, const std::string& /*path*/)
{
    return setDeleteOnClose(image.file, false);
}

bool closeNewFile(NewFile& image)
{
    const bool closed = CloseHandle(handleOf(image.file)) != 0;
    image.file = noFile;
    return closed;
}

bool moveNewFileOver(NewFile& image, const std::string& path)
{
    const std::wstring from = widen(image.temporaryPath);
    const std::wstring to = widen(path);
    DWORD pause = firstMovePauseMs;
    DWORD paused = 0;
    while (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        if (!isMoveRefusedForAMoment(GetLastError()) || paused >= allMovePausesMs) {
            return false;
        }
        Sleep(pause);
        paused += pause;
        pause *= 2;
    }
    clearPendingPath();
    image.temporaryPath.clear();
    return true;
}

// MOVEFILE_WRITE_THROUGH has put the folder's entry on the disk already.
void syncFolderOf(const std::string& /*path*/) {}

void discardNewFile(NewFile& image)
{
    if (image.file != noFile) {
        CloseHandle(handleOf(image.file));
        image.file = noFile;
    }
    if (!image.temporaryPath.empty()) {
        DeleteFileW(widen(image.temporaryPath).c_str());
        image.temporaryPath.clear();
    }
    clearPendingPath();
}
