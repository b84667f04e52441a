#include "extraction_run.h"
#include "host_files.h"

#include <exception>
#include <new>

namespace {

// With almost no memory left, even the exception that reports a failed
// allocation cannot be made, and the C++ runtime calls std::terminate with
// no exception at all; its default would abort with a core dump. The run
// ends like any other failure instead: a line on standard error and
// status 1, and no temporary file left behind.
[[noreturn]] void endOnTermination() noexcept
{
    const std::exception_ptr exception = std::current_exception();
    if (exception == nullptr) {
        endRunNow("Out of memory.");
    }
    try {
        std::rethrow_exception(exception);
    } catch (const std::bad_alloc&) {
        endRunNow("Out of memory.");
    } catch (...) {
        endRunNow("Stopped by an internal error.");
    }
}

} // namespace

// Arguments are ignored: every run does the same thing with the same files.
int main()
{
    std::set_terminate(endOnTermination);
    installInterruptHandlers();
    try {
        return runExtraction();
    } catch (const std::bad_alloc&) {
        endRunNow("Out of memory.");
    }
}
