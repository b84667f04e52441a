// The host file calls on Windows.
//
// The new image is created beside the file it replaces, under a name of its
// own, "BIOSRom.bin.<pid>-<n>.tmp", opened for no other program's writing or
// deletion, and marked to be deleted when its last handle closes. Its life,
// and what a console control handler (Ctrl-C, Ctrl-Break, a closed console
// window, a logoff or a shutdown) does in each state:
//
// - Creating: for the moment between the file's creation and its mark, a
//   handler waits. In that moment the file gets its second handle, the
//   unbuffered one that reads it back: a file marked for deletion opens no
//   more.
// - Written, flushed and read back: the file carries the mark. A handler
//   claims the run and lets the default handler end the process; closing
//   the process's handles removes the file, as a kill does.
// - Committing (RunState::committed from here on): once the complete,
//   flushed image makes its first move attempt, the run settles its outcome
//   itself. Each attempt takes the mark
//   off, renames the file through its open handle, and puts the mark back if
//   the rename failed, so that a kill between attempts leaves nothing; while
//   the holder keeps the target, no attempt is made. A handler now waits
//   until the run ends of itself, with its own status.
// - Committed: the file is the image, under its final name, flushed again so
//   that the rename lasts. A handler still waits: the run is complete. A
//   caller that goes on (a test) may start another new file from here.
//
// The handler and the run settle which came first through one atomic state.
// The handler is installed for the whole run, so that an event before the
// first new file ends the run as the default handler would.
//
// The input is read through a handle that shares no right to write: no
// other program can write it while it is read, and one that still has it
// open for writing (an unpacker at work) is waited for, as the move waits.

#include "host_shared.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

// How often a console handler looks again while the run settles its state.
constexpr DWORD handlerPollMs = 1;

// Only the console handler moves the state to `interrupted`, and only from
// `idle`; `interrupted` is never left.
enum class RunState {
    // No new file, or one that carries its delete mark.
    idle,
    // A new file may exist without its mark.
    creating,
    // A console event claimed the run: the process is ending.
    interrupted,
    // From the commit point on, as the image takes its final name: the
    // run's outcome is settled, and an event now is too late.
    committed,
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

// Claims an idle run and lets the default handler end the process. Otherwise
// waits: a new file's mark is moments away, and a commit ends the run of
// itself, whose exit ends this thread too. Returning would end the process
// at once after a closed window, a logoff or a shutdown.
BOOL WINAPI onConsoleEvent(DWORD /*event*/)
{
    for (;;) {
        RunState state = RunState::idle;
        if (runState.compare_exchange_strong(state, RunState::interrupted, std::memory_order_acq_rel) ||
            state == RunState::interrupted) {
            return FALSE;
        }
        Sleep(handlerPollMs);
    }
}

// False once a console event has claimed the run.
bool leaveIdleFor(RunState next)
{
    RunState expected = RunState::idle;
    return runState.compare_exchange_strong(expected, next, std::memory_order_acq_rel);
}

// A new file starts from an idle run, or after a commit in a process that
// goes on; false once a console event has claimed the run.
bool startCreating()
{
    RunState expected = RunState::committed;
    return runState.compare_exchange_strong(expected, RunState::creating, std::memory_order_acq_rel) ||
           leaveIdleFor(RunState::creating);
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
bool isReadOnlyOrFolder(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0;
}

// True when the user may not write the existing file at `path`: the right
// itself decides, as an access control entry that denies it, the read-only
// attribute, or a directory in its place refuses an open for writing. A file
// that another program holds without sharing the right to write is not
// protected: the move waits for it. Sharing everything, the open keeps no
// other program out for its moment, and it writes nothing. The attribute is
// also read by itself: Wine grants an administrator's open for writing of a
// read-only file.
bool isProtected(const std::wstring& path)
{
    if (isReadOnlyOrFolder(path)) {
        return true;
    }
    const HANDLE probe =
        CreateFileW(path.c_str(), FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        return false;
    }
    const DWORD error = GetLastError();
    return error != ERROR_SHARING_VIOLATION && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

// An open with only the right to delete, sharing every right: a program
// that holds the file without sharing deletion refuses it.
HANDLE openForDeletionOnly(const std::wstring& target)
{
    return CreateFileW(target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    if (error != ERROR_ACCESS_DENIED || isReadOnlyOrFolder(target)) {
        return false;
    }
    const HANDLE probe = openForDeletionOnly(target);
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

// True while another program has `target` open without sharing the right to
// delete it, so that a rename over it cannot succeed yet.
bool isHeldWithoutSharedDeletion(const std::wstring& target)
{
    const HANDLE probe = openForDeletionOnly(target);
    if (probe == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_SHARING_VIOLATION;
    }
    CloseHandle(probe);
    return false;
}

// Renames the open, marked file over `target`. A scanner or an indexer often
// holds a fresh file open for a moment, and Windows refuses to replace a file
// that is open: while another program holds the target, the move is tried
// again with HoldPauses. The next attempt waits, with the mark on, until the
// holder lets go, where a probe can tell: a kill while the move waits then
// leaves nothing, and only one in the moment of an attempt can.
bool moveOverWaitingForHolder(HANDLE file, const std::wstring& target)
{
    RenameRequest request(target);
    WaitBudget waits;
    HoldPauses pauses(waits);
    for (;;) {
        DWORD error = ERROR_SUCCESS;
        bool remarked = true;
        if (tryMove(file, request, error, remarked)) {
            return true;
        }
        if (!remarked || !isHeldByAnotherProgram(target, error)) {
            return false;
        }
        do {
            if (!pauses.sleepBeforeNextAttempt()) {
                return false;
            }
        } while (isHeldWithoutSharedDeletion(target));
    }
}

// The handle that reads the image back past the system's cache: its reads
// must be whole sectors, at whole sectors, into memory aligned to one, and
// a piece in pages of its own is. It shares everything, so that the first
// handle keeps its rights to write, rename and delete.
HANDLE openForReadingBack(HANDLE file)
{
    return ReOpenFile(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      FILE_FLAG_NO_BUFFERING);
}

// The file is opened for no other program's writing or deletion, and with
// the right to rename and delete it through its handle; it shares reading,
// which its second handle needs. Without the delete mark it is not kept: a
// console event would leave it behind.
bool createMarkedFile(NewFile& image, const std::string& path)
{
    for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt) {
        const std::string candidate = temporaryName(path, GetCurrentProcessId(), attempt);
        const std::wstring wideCandidate = widen(candidate);
        const HANDLE file = CreateFileW(wideCandidate.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            const HANDLE readBack = openForReadingBack(file);
            if (readBack == INVALID_HANDLE_VALUE || !setDeleteMark(file, true)) {
                if (readBack != INVALID_HANDLE_VALUE) {
                    CloseHandle(readBack);
                }
                CloseHandle(file);
                DeleteFileW(wideCandidate.c_str());
                return false;
            }
            image.file = fileOf(file);
            image.readBackFile = fileOf(readBack);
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
    if (readBackFile != noFile) {
        CloseHandle(handleOf(readBackFile));
    }
    if (file != noFile) {
        CloseHandle(handleOf(file));
    }
    // The mark removed the file as it closed, unless it could not be put
    // back after a failed move.
    if (!temporaryPath.empty()) {
        DeleteFileW(widen(temporaryPath).c_str());
    }
}

void installInterruptHandlers()
{
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

// The new image carries its delete mark whenever the run can come here (the
// mark is off only inside one move attempt, which allocates nothing), so the
// handles that the process's exit closes take it with them.
void endRunNow(const char* message) noexcept
{
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    WriteFile(error, message, static_cast<DWORD>(std::strlen(message)), &written, nullptr);
    WriteFile(error, "\r\n", 2, &written, nullptr);
    ExitProcess(1);
}

// Every right is shared, so that a file that another program has open, for
// writing too, still opens; keepWritersOutWaiting then takes the share of
// writing away. A writer that shares no reading refuses even this open: an
// open for the file's attributes alone is then enough, since the guard's
// reopen asks for reading. A directory is not opened without
// FILE_FLAG_BACKUP_SEMANTICS.
HostFile openForReading(const std::string& path)
{
    const std::wstring widePath = widen(path);
    constexpr DWORD everyShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE file = CreateFileW(widePath.c_str(), GENERIC_READ, everyShare, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION) {
        return fileOf(file);
    }
    return fileOf(CreateFileW(widePath.c_str(), FILE_READ_ATTRIBUTES, everyShare, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Windows keeps no lease that another program could break: its share modes
// hold on a network share too, where the server enforces them.
InputOpen openForReadingWaiting(const std::string& path, HostFile& file, WaitBudget& /*waits*/)
{
    file = openForReading(path);
    return file == noFile ? InputOpen::failed : InputOpen::opened;
}

// A new handle to the same file, for reading, that shares reading and
// deletion only: Windows refuses it while another handle may write, and any
// open for writing while it is open. A pipe or a device is left as it is.
InputGuard keepWritersOutWaiting(HostFile& file, WaitBudget& waits)
{
    InputGuard guard;
    if (GetFileType(handleOf(file)) != FILE_TYPE_DISK) {
        return guard;
    }
    HoldPauses pauses(waits);
    for (;;) {
        const HANDLE guarded =
            ReOpenFile(handleOf(file), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_FLAG_SEQUENTIAL_SCAN);
        if (guarded != INVALID_HANDLE_VALUE) {
            CloseHandle(handleOf(file));
            file = fileOf(guarded);
            guard.kind = WriterGuard::keptOut;
            return guard;
        }
        if (GetLastError() != ERROR_SHARING_VIOLATION) {
            return guard;
        }
        if (!pauses.sleepBeforeNextAttempt()) {
            guard.kind = WriterGuard::stillWritten;
            return guard;
        }
    }
}

// A share mode holds for as long as its handle is open.
bool guardStillHolds(HostFile /*file*/, const InputGuard& /*guard*/)
{
    return true;
}

bool readRegularFileStamp(HostFile file, FileStamp& stamp)
{
    FILE_STANDARD_INFO standard = {};
    FILE_BASIC_INFO basic = {};
    if (GetFileType(handleOf(file)) != FILE_TYPE_DISK ||
        GetFileInformationByHandleEx(handleOf(file), FileStandardInfo, &standard, sizeof standard) == 0 ||
        GetFileInformationByHandleEx(handleOf(file), FileBasicInfo, &basic, sizeof basic) == 0 ||
        standard.Directory != FALSE) {
        return false;
    }
    stamp.length = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    stamp.modified = basic.LastWriteTime.QuadPart;
    stamp.changed = basic.ChangeTime.QuadPart;
    return true;
}

// No wait on a clock would help: a Windows file system may put a writer's
// times on the file only as the writer closes it.
bool waitForSettledStamp(HostFile file, const InputGuard& /*guard*/, FileStamp& stamp, WaitBudget& /*waits*/)
{
    return readRegularFileStamp(file, stamp);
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
    if (isProtected(widen(path)) || !startCreating()) {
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

namespace {

// Memory for one piece of the read-back, in pages of its own.
class ReadBackPiece {
  public:
    ReadBackPiece()
        : data_(
              static_cast<char*>(VirtualAlloc(nullptr, readBackPieceLength, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)))
    {
    }
    ReadBackPiece(const ReadBackPiece&) = delete;
    ReadBackPiece& operator=(const ReadBackPiece&) = delete;
    ~ReadBackPiece()
    {
        if (data_ != nullptr) {
            VirtualFree(data_, 0, MEM_RELEASE);
        }
    }

    // Null when no memory was had.
    char* data() const { return data_; }

  private:
    char* data_;
};

// One unbuffered read of a whole piece at `offset`.
std::ptrdiff_t readPieceAt(HANDLE file, std::size_t offset, char* piece)
{
    ULARGE_INTEGER position = {};
    position.QuadPart = offset;
    OVERLAPPED at = {};
    at.Offset = position.LowPart;
    at.OffsetHigh = position.HighPart;
    DWORD moved = 0;
    if (ReadFile(file, piece, static_cast<DWORD>(readBackPieceLength), &moved, &at) == 0) {
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return static_cast<std::ptrdiff_t>(moved);
}

// The flushed image read back from the device through the unbuffered
// handle, and compared with the bytes it was given; the handle is closed
// either way, before the commit point. The system's cache is bypassed, but
// not a device's own, nor a file server's memory. Wine does not bypass
// Linux's page cache for such a handle: under Wine the read-back shows only
// that this path is taken.
bool readsBackFromDevice(NewFile& image, std::span<const char> written)
{
    const HANDLE file = handleOf(image.readBackFile);
    const ReadBackPiece piece;
    const bool same = piece.data() != nullptr &&
                      readsBackAs(written, piece.data(),
                                  [file](std::size_t offset, char* data) { return readPieceAt(file, offset, data); });
    image.readBackFile = noFile;
    CloseHandle(file);
    return same;
}

// The file is renamed through its own handle, which stays open, so that the
// delete mark can be put back after a failed attempt; a move by name would
// need the handle closed first, or shared for deletion with any program.
// NTFS journals the rename, and a flush of the renamed file writes the
// journal up to it.
CommitOutcome moveAndFlush(NewFile& image, const std::string& path)
{
    const HANDLE file = handleOf(image.file);
    if (!moveOverWaitingForHolder(file, widen(path))) {
        return CommitOutcome::notPlaced;
    }
    image.temporaryPath.clear();
    const bool flushed = FlushFileBuffers(file) != 0;
    image.file = noFile;
    const bool closed = CloseHandle(file) != 0;
    return flushed && closed ? CommitOutcome::committed : CommitOutcome::notWritten;
}

} // namespace

CommitOutcome commitNewFile(NewFile& image, const std::string& path, std::span<const char> written)
{
    if (FlushFileBuffers(handleOf(image.file)) == 0 || !readsBackFromDevice(image, written)) {
        return CommitOutcome::notWritten;
    }
    // The commit point: from here a console event waits for the run to end.
    if (!leaveIdleFor(RunState::committed)) {
        return CommitOutcome::notPlaced;
    }
    return moveAndFlush(image, path);
}
