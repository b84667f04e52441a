// without_statx ERRNO COMMAND [ARGUMENT...]
// Runs COMMAND with every statx call answered by the error number ERRNO, as
// a kernel older than statx (ENOSYS) or a container whose seccomp profile is
// older than it (EPERM) answers.

#include "seccomp_refusal.h"

#include <cstdint>
#include <cstdlib>
#include <iterator>

namespace {

// The largest error number that a filter may answer with.
constexpr long largestErrno = 4095;

bool refuseStatx(std::uint32_t error)
{
    sock_filter program[] = {
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        jumpIfEqual(nativeArchitecture, 0, 3),
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        jumpIfEqual(SYS_statx, 0, 1),
        statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
        statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return installFilter(program, std::size(program));
}

} // namespace

int main(int argc, char** argv)
{
    char* end = nullptr;
    const long error = argc >= 3 ? std::strtol(argv[1], &end, 10) : 0;
    if (argc < 3 || *end != '\0' || error <= 0 || error > largestErrno) {
        std::fputs("usage: without_statx ERRNO COMMAND [ARGUMENT...]\n", stderr);
        return 2;
    }
    if (!refuseStatx(static_cast<std::uint32_t>(error))) {
        std::perror("without_statx: seccomp");
        return setupFailed;
    }
    return runCommand("without_statx", argv + 2);
}
