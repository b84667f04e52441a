#pragma once

// What the hosts' file calls share, and the units above them need not see:
// the pauses while another program holds a file, and the temporary image's
// name.

#include "host_files.h"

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
