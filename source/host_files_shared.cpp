// What both hosts' file calls share: the pauses while another program holds
// a file, and the temporary image's name.

#include "host_shared.h"

#include <algorithm>
#include <chrono>
#include <thread>

bool WaitBudget::sleepFor(std::int64_t nanoseconds)
{
    if (leftNs_ <= 0) {
        return false;
    }
    const std::int64_t next = std::min(nanoseconds, leftNs_);
    std::this_thread::sleep_for(std::chrono::nanoseconds(next));
    leftNs_ -= next;
    return true;
}

bool HoldPauses::sleepBeforeNextAttempt()
{
    if (!budget_.sleepFor(std::int64_t{pause_} * 1'000'000)) {
        return false;
    }
    pause_ = std::min(2 * pause_, longestHoldPauseMs);
    return true;
}

std::string temporaryName(const std::string& path, unsigned long processId, int attempt)
{
    return path + "." + std::to_string(processId) + "-" + std::to_string(attempt) + ".tmp";
}
