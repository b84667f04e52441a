// What both hosts' file calls share: the pauses while another program holds
// a file, and the temporary image's name.

#include "host_shared.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

constexpr std::int64_t budgetNs = std::int64_t{holdWaitMs} * 1'000'000;

std::int64_t monotonicNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

bool WaitBudget::sleepFor(std::int64_t nanoseconds)
{
    const std::int64_t nowNs = monotonicNowNs();
    if (!started_) {
        started_ = true;
        endNs_ = nowNs + budgetNs;
    }
    const std::int64_t leftNs = endNs_ - nowNs;
    if (leftNs <= 0) {
        return false;
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(nanoseconds, leftNs)));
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
