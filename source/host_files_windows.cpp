// The host file calls on Windows.
//
// The new image is created beside the file it replaces, under a name of its
// own, "BIOSRom.bin.<pid>-<n>.tmp", opened for no one else, and marked to be
// deleted when its handle closes. Its life, and what a console control
// handler (Ctrl-C, Ctrl-Break, a closed console window, a logoff or a
// shutdown) does in each state:
//
// - Creating: for the moment between the file's creation and its mark, a
//   handler waits.
// - Written: the file carries the mark. A handler claims the run and lets
//   the default handler end the process; closing the process's handles
//   removes the file, as a kill does.
// - Committing: once the complete, flushed image makes its first move
//   attempt, the run settles its outcome itself. Each attempt takes the mark
//   off, renames the file through its open handle, and puts the mark back if
//   the rename failed, so that a kill between attempts leaves nothing. A
//   handler now waits until the run ends of itself, with its own status.
// - Committed: the file is the image, under its final name, flushed again so
//   that the rename lasts.
//
// The handler and the run settle which came first through one atomic state.

#include "host_files.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

// Names tried for the temporary image before giving up.
constexpr int temporaryNameAttempts = 100;

// A scanner or an indexer often holds a fresh file open for a moment, and
// Windows refuses to replace a file that is open: the move is tried again,
// with pauses of 10, 20, 40... ms, for 2.5 s in all. No pause is longer than
// 160 ms: runs that replace the same image each hold it for a moment after
// their move, and longer pauses let a run miss every gap between them.
constexpr DWORD firstMovePauseMs = 10;
constexpr DWORD longestMovePauseMs = 160;
constexpr DWORD allMovePausesMs = 2500;

// How often a console handler looks again while the new file is created.
constexpr DWORD creationPollMs = 1;

// Only the console handler moves the state to `interrupted`, and only from
// `idle`; `committing` is never left.
enum class RunState {
    // No new file, or one that carries its delete mark.
    idle,
    // A new file may exist without its mark.
    creating,
    // A console event claimed the run: the process is ending.
    interrupted,
    // The image is taking its final name, or has taken it.
    committing,
};

std::atomic<RunState> runState{RunState::idle};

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

BOOL WINAPI onConsoleEvent(DWORD /*event*/)
{
    for (;;) {
        RunState state = RunState::idle;
        if (runState.compare_exchange_strong(state, RunState::interrupted, std::memory_order_acq_rel) ||
            state == RunState::interrupted) {
            return FALSE;
        }
        if (state == RunState::committing) {
            // The run's exit ends this thread too. Returning would end the
            // process at once after a closed window, a logoff or a shutdown.
            Sleep(INFINITE);
        }
        // The new file is being created: its mark is moments away.
        Sleep(creationPollMs);
    }
}

// Once per process, with the first new file.
void guardAgainstConsoleEvents()
{
    [[maybe_unused]] static const bool guarded = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

// False once a console event has claimed the run.
bool leaveIdleFor(RunState next)
{
    RunState expected = RunState::idle;
    return runState.compare_exchange_strong(expected, next, std::memory_order_acq_rel);
}

// Marks an open file to be deleted when its handle closes, or takes the mark
// off again.
bool setDeleteMark(HANDLE file, bool deleteOnClose)
{
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = deleteOnClose ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// A read-only file, or a directory, is no file to write an image to.
bool isUnwritable(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0;
}

// Windows refuses to replace a file that another program has open, with
// ERROR_SHARING_VIOLATION or, when that program shares the right to delete
// it, ERROR_ACCESS_DENIED; Wine answers ERROR_ACCESS_DENIED to both. An open
// with only the right to delete tells such a refusal from one that lasts: a
// read-only file, one the user may not delete, or no regular file at all.
bool isHeldByAnotherProgram(const std::wstring& target, DWORD error)
{
    if (error == ERROR_SHARING_VIOLATION) {
        return true;
    }
    if (error != ERROR_ACCESS_DENIED || isUnwritable(target)) {
        return false;
    }
    const HANDLE probe = CreateFileW(target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_SHARING_VIOLATION;
    }
    const bool regularFile = GetFileType(probe) == FILE_TYPE_DISK;
    CloseHandle(probe);
    return regularFile;
}

// FILE_RENAME_INFO ends in the new name, in bytes allocated to hold it;
// such storage is aligned for any structure, and holds one once written.
class RenameRequest {
  public:
    explicit RenameRequest(const std::wstring& target)
        : length_(static_cast<DWORD>(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t))),
          storage_(std::make_unique<std::byte[]>(length_))
    {
        FILE_RENAME_INFO& info = *reinterpret_cast<FILE_RENAME_INFO*>(storage_.get());
        info.ReplaceIfExists = TRUE;
        info.RootDirectory = nullptr;
        info.FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
        target.copy(info.FileName, target.size());
        info.FileName[target.size()] = L'\0';
    }

    // Renames the open file; GetLastError() tells why not.
    bool renameOpenFile(HANDLE file)
    {
        return SetFileInformationByHandle(file, FileRenameInfo, storage_.get(), length_) != 0;
    }

  private:
    DWORD length_;
    std::unique_ptr<std::byte[]> storage_;
};

// One attempt: the only moment at which the file carries no delete mark
// before it has its final name. On a failed rename, `error` says why, and
// `remarked` whether the mark is on again.
bool tryMove(HANDLE file, RenameRequest& request, DWORD& error, bool& remarked)
{
    remarked = true;
    if (!setDeleteMark(file, false)) {
        error = GetLastError();
        return false;
    }
    if (request.renameOpenFile(file)) {
        return true;
    }
    error = GetLastError();
    remarked = setDeleteMark(file, true);
    return false;
}

// Renames the open, marked file over `target`, trying again while another
// program holds the target open.
bool moveOver(HANDLE file, const std::wstring& target)
{
    RenameRequest request(target);
    DWORD pause = firstMovePauseMs;
    DWORD paused = 0;
    for (;;) {
        DWORD error = ERROR_SUCCESS;
        bool remarked = true;
        if (tryMove(file, request, error, remarked)) {
            return true;
        }
        if (!remarked || paused >= allMovePausesMs || !isHeldByAnotherProgram(target, error)) {
            return false;
        }
        const DWORD next = std::min(pause, allMovePausesMs - paused);
        Sleep(next);
        paused += next;
        pause = std::min(2 * pause, longestMovePauseMs);
    }
}

// The file is opened for no one else, and with the right to rename and
// delete it through its handle. Without the delete mark it is not kept: a
// console event would leave it behind.
bool createMarkedFile(NewFile& image, const std::string& path)
{
    for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt) {
        const std::string candidate =
            path + "." + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt) + ".tmp";
        const std::wstring wideCandidate = widen(candidate);
        const HANDLE file = CreateFileW(wideCandidate.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            if (!setDeleteMark(file, true)) {
                CloseHandle(file);
                DeleteFileW(wideCandidate.c_str());
                return false;
            }
            image.file = fileOf(file);
            image.temporaryPath = candidate;
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            return false;
        }
    }
    return false;
}

} // namespace

NewFile::~NewFile()
{
    if (file != noFile) {
        CloseHandle(handleOf(file));
    }
    // The mark removed the file as it closed, unless it could not be put
    // back after a failed move.
    if (!temporaryPath.empty()) {
        DeleteFileW(widen(temporaryPath).c_str());
    }
}

// A directory is not opened without FILE_FLAG_BACKUP_SEMANTICS.
HostFile openForReading(const std::string& path)
{
    return fileOf(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

bool stampRegularFile(HostFile file, FileStamp& stamp)
{
    BY_HANDLE_FILE_INFORMATION information = {};
    if (GetFileType(handleOf(file)) != FILE_TYPE_DISK ||
        GetFileInformationByHandle(handleOf(file), &information) == 0 ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    stamp.length = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    stamp.modified = static_cast<std::int64_t>((std::uint64_t{information.ftLastWriteTime.dwHighDateTime} << 32) |
                                               information.ftLastWriteTime.dwLowDateTime);
    stamp.changed = 0;
    return true;
}

std::ptrdiff_t readSome(HostFile file, char* data, std::size_t count)
{
    DWORD moved = 0;
    if (ReadFile(handleOf(file), data, static_cast<DWORD>(count), &moved, nullptr) == 0) {
        return -1;
    }
    return static_cast<std::ptrdiff_t>(moved);
}

void closeInput(HostFile file)
{
    CloseHandle(handleOf(file));
}

bool createNewFile(NewFile& image, const std::string& path)
{
    if (isUnwritable(widen(path))) {
        return false;
    }
    guardAgainstConsoleEvents();
    if (!leaveIdleFor(RunState::creating)) {
        return false;
    }
    const bool created = createMarkedFile(image, path);
    runState.store(RunState::idle, std::memory_order_release);
    return created;
}

// Windows' lazy writer starts on written pages within about a second, so
// nothing needs to ask it to.
bool appendToNewFile(NewFile& image, const char* data, std::size_t length)
{
    while (length > 0) {
        DWORD moved = 0;
        if (WriteFile(handleOf(image.file), data, static_cast<DWORD>(length), &moved, nullptr) == 0 || moved == 0) {
            return false;
        }
        data += moved;
        length -= moved;
    }
    return true;
}

// The file is renamed through its own handle, which stays open, so that the
// delete mark can be put back after a failed attempt; a move by name would
// need the handle closed first, or shared for deletion with any program.
// NTFS journals the rename, and a flush of the renamed file writes the
// journal up to it.
CommitOutcome commitNewFile(NewFile& image, const std::string& path)
{
    const HANDLE file = handleOf(image.file);
    if (FlushFileBuffers(file) == 0) {
        return CommitOutcome::notWritten;
    }
    if (!leaveIdleFor(RunState::committing) || !moveOver(file, widen(path))) {
        return CommitOutcome::notPlaced;
    }
    image.temporaryPath.clear();
    const bool flushed = FlushFileBuffers(file) != 0;
    image.file = noFile;
    const bool closed = CloseHandle(file) != 0;
    return flushed && closed ? CommitOutcome::committed : CommitOutcome::notWritten;
}
