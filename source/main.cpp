#include "extraction_run.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace {

constexpr int failureStatus = 1;

// With almost no memory left, even the exception that reports a failed
// allocation cannot be made, and the C++ runtime calls std::terminate, whose
// default aborts with a core dump. The run ends like any other failure
// instead: a line on standard error and status 1. The stream is C's, which
// writes unbuffered to standard error and so needs no memory.
[[noreturn]] void endOutOfMemory() noexcept
{
    std::fputs("Out of memory.\n", stderr);
    std::_Exit(failureStatus);
}

} // namespace

// Arguments are ignored: every run does the same thing with the same files.
int main()
{
    std::set_terminate(endOutOfMemory);
    try {
        return runExtraction();
    } catch (const std::bad_alloc&) {
        endOutOfMemory();
    }
}
