// without_leases COMMAND [ARGUMENT...]
// Runs COMMAND with every fcntl call that asks for a lease (F_SETLEASE)
// answered by EINVAL, as a file system that offers no leases answers (ramfs
// on Linux 7.3). fcntl's other commands go through.

#include "seccomp_refusal.h"

#include <cerrno>
#include <cstdint>
#include <iterator>

#include <fcntl.h>

namespace {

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
    return installFilter(program, std::size(program));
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
    return runCommand("without_leases", argv + 1);
}
