#pragma once

// What the hosts' file calls share, and the units above them need not see:
// the pauses while another program holds a file, the temporary image's
// name, and the comparison of the image read back with the one in memory.

#include "host_files.h"

#include <cstddef>
#include <cstring>
#include <span>
#include <string>

inline constexpr unsigned firstHoldPauseMs = 10;
inline constexpr unsigned longestHoldPauseMs = 160;

// The pauses between attempts to get past another program's hold, taken
// from `budget`.
class HoldPauses {
  public:
    explicit HoldPauses(WaitBudget& budget) : budget_(budget) {}
    // Sleeps for the next pause; false, without sleeping, once the budget is
    // spent.
    bool sleepBeforeNextAttempt();

  private:
    WaitBudget& budget_;
    unsigned pause_ = firstHoldPauseMs;
};

// Names tried for a temporary image before giving up.
inline constexpr int temporaryNameAttempts = 100;
// "BIOSRom.bin.<pid>-<attempt>.tmp" for `path` "BIOSRom.bin".
std::string temporaryName(const std::string& path, unsigned long processId, int attempt);

// The piece that the new image is read back into: a second copy of the
// image would double a run's memory. A multiple of every device's sector
// size, as Windows' unbuffered reads need.
inline constexpr std::size_t readBackPieceLength = std::size_t{1} << 20;

// True when the file that `readPiece` reads holds exactly `written`: the same
// bytes, as many, and none after them. `readPiece(offset, piece)` reads at
// most readBackPieceLength bytes at `offset` into `piece`: the count, 0 at
// the end of the file, below 0 on an error. Each read asks for a whole piece
// where the last one ended, so every offset is a multiple of the piece until
// a read gives less: that ends the file, as it does for a regular file on
// both hosts. A short read anywhere else can only fail the comparison, never
// pass it.
template <class ReadPiece>
bool readsBackAs(std::span<const char> written, char* piece, ReadPiece readPiece)
{
    for (std::size_t offset = 0;;) {
        const std::ptrdiff_t count = readPiece(offset, piece);
        if (count < 0) {
            return false;
        }
        const auto length = static_cast<std::size_t>(count);
        if (length > written.size() - offset || std::memcmp(piece, written.data() + offset, length) != 0) {
            return false;
        }
        offset += length;
        if (length < readBackPieceLength) {
            return offset == written.size();
        }
    }
}
