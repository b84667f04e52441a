// without_leases COMMAND [ARGUMENT...]
// Runs COMMAND with every fcntl call that asks for a lease (F_SETLEASE)
// answered by EINVAL, as a file system that offers no leases answers (ramfs
// on Linux 7.3). fcntl's other commands go through. The filter goes with the
// command through exec, and to every process that it starts.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <fcntl.h>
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
#error "without_leases knows the seccomp architecture of x86-64, arm64 and 32-bit Arm only"
#endif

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

// 32-bit Arm's C library asks fcntl64, for 64-bit offsets; its fcntl is
// there too.
#if defined(SYS_fcntl64)
constexpr std::uint32_t otherFcntl = SYS_fcntl64;
#else
constexpr std::uint32_t otherFcntl = SYS_fcntl;
#endif

bool refuseLeases()
{
    // The command is fcntl's second argument; its low 32 bits, at the lower
    // address on these little-endian architectures, hold it whole.
    sock_filter program[] = {
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        jumpIfEqual(nativeArchitecture, 0, 6),
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        jumpIfEqual(SYS_fcntl, 1, 0),
        jumpIfEqual(otherFcntl, 0, 3),
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        jumpIfEqual(F_SETLEASE, 0, 1),
        statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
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
    if (argc < 2) {
        std::fputs("usage: without_leases COMMAND [ARGUMENT...]\n", stderr);
        return 2;
    }
    if (!refuseLeases()) {
        std::perror("without_leases: seccomp");
        return setupFailed;
    }
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "without_leases: %s: %s\n", argv[1], std::strerror(errno));
    return notExecuted;
}
