// without_statx ERRNO COMMAND [ARGUMENT...]
// Runs COMMAND with every statx call answered by the error number ERRNO, as
// a kernel older than statx (ENOSYS) or a container whose seccomp profile is
// older than it (EPERM) answers. The filter goes with the command through
// exec, and to every process that it starts.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The calls are told apart by their numbers, which are the native
// architecture's only: a call made the way of another is let through.
#if defined(__x86_64__)
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_ARM;
#else
#error "without_statx knows the seccomp architecture of x86-64, arm64 and 32-bit Arm only"
#endif

// The largest error number that a filter may answer with.
constexpr long largestErrno = 4095;
// What this program exits with when it cannot run the command, as env does.
constexpr int setupFailed = 125;
constexpr int notExecuted = 127;

constexpr sock_filter statement(std::uint16_t code, std::uint32_t operand)
{
    return sock_filter{code, 0, 0, operand};
}

constexpr sock_filter jumpIfEqual(std::uint32_t value, std::uint8_t ifEqual, std::uint8_t otherwise)
{
    return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, ifEqual, otherwise, value};
}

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
    sock_fprog filter = {static_cast<unsigned short>(std::size(program)), program};
    // Without the right to raise privileges again, any user may install it.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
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
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "without_statx: %s: %s\n", argv[2], std::strerror(errno));
    return notExecuted;
}
