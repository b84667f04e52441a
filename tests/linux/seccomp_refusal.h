#pragma once

// What the programs that run a command with a system call refused share:
// the pieces of a seccomp filter, its installation, and the exit statuses of
// env. The filter goes with the command through exec, and to every process
// that it starts.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// The calls are told apart by their numbers, which are the native
// architecture's only: a call made the way of another is let through.
#if defined(__x86_64__)
inline constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
inline constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_ARM;
#else
#error "the seccomp filters know the architecture of x86-64, arm64 and 32-bit Arm only"
#endif

// What a program exits with when it cannot run the command, as env does.
inline constexpr int setupFailed = 125;
inline constexpr int notExecuted = 127;

constexpr sock_filter statement(std::uint16_t code, std::uint32_t operand)
{
    return sock_filter{code, 0, 0, operand};
}

constexpr sock_filter jumpIfEqual(std::uint32_t value, std::uint8_t ifEqual, std::uint8_t otherwise)
{
    return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, ifEqual, otherwise, value};
}

// Installs the filter of `count` statements; without the right to raise
// privileges again, any user may.
inline bool installFilter(sock_filter* program, std::size_t count)
{
    sock_fprog filter = {static_cast<unsigned short>(count), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

// Runs `command` in place of this program; on failure says why, as `name`,
// and answers the status to exit with.
inline int runCommand(const char* name, char** command)
{
    execvp(command[0], command);
    std::fprintf(stderr, "%s: %s: %s\n", name, command[0], std::strerror(errno));
    return notExecuted;
}
