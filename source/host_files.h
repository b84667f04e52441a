#pragma once

// The host's own file calls, behind one small interface: on Linux,
// host_input_linux.cpp implements the input's half and host_output_linux.cpp
// the new image's; host_files_windows.cpp implements all of it. Nothing here
// prints but endRunNow; the caller reports a failure, with the path it
// concerns.
//
// What differs between the hosts:
//
//                   Linux                            Windows
//   interrupts      signal handlers, and every       a console control handler
//                   signal blocked from the commit   that waits from the commit
//   closed output   SIGPIPE ignored: a write fails   a write fails
//   input's guard   a read lease, trusted alone on   a share mode without writes
//                   local file systems; elsewhere
//                   the stamps decide too, and on a
//                   local one without a lease the
//                   writers found in /proc
//   new image       unnamed (O_TMPFILE), else        named, marked to be deleted
//                   named and removed by a handler   when its handle closes
//   read back       after the sync, its cached       through a second handle,
//                   pages dropped, then read         unbuffered, opened first
//   protected       faccessat(W_OK)                  an open for writing refused
//   commit          rename, then fsync of the file   rename through the handle,
//                   and the folder, the previous     waiting for a holder,
//                   image held open until then       then a flush

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// A file as the host's calls know it: a descriptor on Linux, a HANDLE on
// Windows.
using HostFile = std::intptr_t;
inline constexpr HostFile noFile = -1;

// What tells one version of a file from another: its length, and the times
// at which its content was last written and the file last changed, in the
// host's own units.
struct FileStamp {
    std::uint64_t length = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;

    friend bool operator==(const FileStamp& left, const FileStamp& right) = default;
};

// Prepares the process for a run, before anything is printed: installs the
// handlers that remove a named temporary when a signal or a console event
// interrupts the run, and has a closed console fail a write instead of
// ending the process.
void installInterruptHandlers();

// Ends the process at once with status 1, after `message` on standard
// error, leaving no temporary file behind. Safe where nothing else is: in a
// terminate handler, with no memory left.
[[noreturn]] void endRunNow(const char* message) noexcept;

// The longest that a run waits for others over the input, in all, and over
// the image, in all: as long as a virus scanner or an indexer holds a fresh
// file, and short beside a human's patience. The input's waits (for a
// lease's holder to let go, for a writer to close the file, for its stamp
// to settle) share one WaitBudget; the image's move, on Windows, has its
// own. A hold is asked about again after pauses of 10, 20, 40... ms, none
// longer than 160 ms: runs that replace the same image each hold it for a
// moment, and longer pauses let a run miss every gap between them
// (host_shared.h).
inline constexpr unsigned holdWaitMs = 2500;

// The time that the waits of one purpose may take, in all: wall time by the
// monotonic clock, from the first of them on, so that what the run does
// between two sleeps (a stamp asked of a slow server) counts too.
class WaitBudget {
  public:
    // Sleeps for `nanoseconds`, or for what is left if that is less; false,
    // without sleeping, once nothing is left.
    bool sleepFor(std::int64_t nanoseconds);

  private:
    bool started_ = false;
    // On the monotonic clock, once started.
    std::int64_t endNs_ = 0;
};

// Opens a file for reading without waiting on it, as an open of a named pipe
// would; noFile when it cannot be opened.
HostFile openForReading(const std::string& path);

// How an open of the input ended.
enum class InputOpen { opened, failed, stillHeld };

// Opens the input as openForReading does. Where another program holds a
// lease that lets it write (a file server's oplock or delegation), the open
// asks it to let go and is tried again after pauses taken from `waits`:
// stillHeld when the holder has not let go by then.
InputOpen openForReadingWaiting(const std::string& path, HostFile& file, WaitBudget& waits);

// How the input is kept from other programs' writes while it is read.
enum class WriterGuard {
    // No other program can write the file until it is closed, as long as
    // guardStillHolds says so.
    keptOut,
    // Writers that come through this mount are kept out as for keptOut, but
    // the file can be written from elsewhere: behind a FUSE mount or an
    // overlay, from another client of a network share. Only the file's
    // stamp tells of those.
    keptOutThroughThisMount,
    // The host cannot keep writers out here (on Linux, a user who neither
    // owns the file nor may take a lease, a file system without leases, a
    // share that grants none): only the file's stamp tells one version from
    // another.
    notKeptOut,
    // Another program went on holding the file open for writing: an unpacker
    // still at work, an editor. The file is not read.
    stillWritten,
    // The file system cannot be written at all (a live system's squashfs, a
    // CD's ISO 9660, a disk mounted read-only), and no lease is had there:
    // the file cannot change while it is read, so its stamp needs no
    // settling.
    nobodyWrites,
};

// Whether the file's stamp can move while it is read under this guard: then
// only a settled stamp, the same before and after the read, tells that the
// read saw one version.
constexpr bool stampCanMove(WriterGuard kind)
{
    return kind != WriterGuard::keptOut && kind != WriterGuard::nobodyWrites;
}

// What the guard learnt, for guardStillHolds and waitForSettledStamp.
struct InputGuard {
    WriterGuard kind = WriterGuard::notKeptOut;
    // This machine's clock stamps the file, so a stamp that can move
    // settles by it (on Linux, a local file system's).
    bool settlesByThisClock = false;
    // Linux, where no lease is had on a local file system: the stamp counts
    // only while no other process has the file open or mapped for writing.
    bool searchesForWriters = false;
    // A Linux lease: on the monotonic clock, when it was asked for, and how
    // long after that it keeps writers out even once one has asked for it.
    std::int64_t leaseAskedAtNs = 0;
    std::int64_t leaseTrustedForNs = 0;
};

// Keeps other programs from writing the open file until it is closed, where
// the host can. While one still has it open for writing, tries again after
// pauses taken from `waits`. May replace `file` with another handle to the
// same file.
InputGuard keepWritersOutWaiting(HostFile& file, WaitBudget& waits);
// True unless the guard has been broken since it was taken: the kernel
// takes a Linux lease back from a reader that keeps a writer waiting longer
// than its lease-break time. True for a guard that keeps nobody out.
bool guardStillHolds(HostFile file, const InputGuard& guard);

// Sets `stamp` for the open file, read fresh from the file system; false
// unless it is a regular file: a pipe, a socket, a device or a directory is
// not read.
bool readRegularFileStamp(HostFile file, FileStamp& stamp);
// The same, for a file that writers are not kept out of: a stamp counts
// only once a later change could no longer get the same stamp, for the
// file system stamps in steps, so this may sleep, for as long as `waits`
// lasts. False also when the file goes on changing past that.
bool waitForSettledStamp(HostFile file, const InputGuard& guard, FileStamp& stamp, WaitBudget& waits);

// The most that one read or append moves: Windows takes a 32-bit count, and
// Linux moves less than 2 GiB per call.
inline constexpr std::size_t maxTransferLength = std::size_t{1} << 30;

// One read call of at most `maxTransferLength` bytes: the bytes read, 0 at
// the end of the file, below 0 on an error. An interrupted call is repeated.
std::ptrdiff_t readSome(HostFile file, char* data, std::size_t count);
void closeInput(HostFile file);

// The new image, from its creation beside the file it is to replace until
// it has taken that file's name. It owns what exists of the file: whatever is
// left when it goes out of scope without a commit is closed and removed.
// Where the host allows, the file has no name until it is complete and
// synced, so that nothing of it outlives a killed run; a named temporary is
// removed when the run is interrupted before the commit.
struct NewFile {
    NewFile() = default;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    HostFile file = noFile;
    // Empty while the file has no name.
    std::string temporaryPath;
    // A second handle, for reading the image back past the host's cache,
    // where `file` cannot do that (Windows); noFile where it can.
    HostFile readBackFile = noFile;
};

// Creates the new file beside `path`. False when no file can be created
// there, and also when `path` is a file that the user may not write: a
// protected image stays protected, as it would for a plain truncating write.
bool createNewFile(NewFile& image, const std::string& path);

// Writes all `length` bytes, at most `maxTransferLength`, at the end of the
// new file, and has the disk start writing them.
bool appendToNewFile(NewFile& image, const char* data, std::size_t length);

// How a commit ended: the image was not complete on the device (a failed
// sync or close, or bytes read back that differ from those written), or it
// could not be put in place (naming or moving failed).
enum class CommitOutcome { committed, notWritten, notPlaced };

// Puts the complete image on the device, reads it back from there and
// compares it with `written`, the bytes it was given, then moves it over
// `path` and makes the move last; a difference is a notWritten before the
// move. On Linux the image has the previous file's permissions by then
// (createNewFile gave them). On Windows the move waits, for 2.5 s at
// most, while another program holds `path` open; on Linux a rename never
// waits. This is the run's
// commit point: once the image starts to take its final name, no signal or
// console event ends the process, so an interrupt that comes now is too late
// and the run completes. On notPlaced, and on a notWritten before the move,
// `path` is as it was; on a notWritten after the move, `path` holds the new
// image but the device reported an error while making it last. The signals
// stay blocked for the rest of the process, which a caller that goes on
// (a test, a fuzzer) inherits.
CommitOutcome commitNewFile(NewFile& image, const std::string& path, std::span<const char> written);
