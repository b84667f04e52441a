// What both hosts' file calls share: the pauses while another program holds
// a file, and the temporary image's name.

#include "host_files.h"

#include <algorithm>
#include <chrono>
#include <thread>

bool HoldPauses::sleepBeforeNextAttempt()
{
    if (paused_ >= holdWaitMs) {
        return false;
    }
    const unsigned next = std::min(pause_, holdWaitMs - paused_);
    std::this_thread::sleep_for(std::chrono::milliseconds(next));
    paused_ += next;
    pause_ = std::min(2 * pause_, longestHoldPauseMs);
    return true;
}

std::string temporaryName(const std::string& path, unsigned long processId, int attempt)
{
    return path + "." + std::to_string(processId) + "-" + std::to_string(attempt) + ".tmp";
}
