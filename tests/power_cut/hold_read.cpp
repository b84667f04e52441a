// Holds the first read of a file until told to let it go, for the lease-break
// test in the guest: a reader held there has opened the file and taken
// whatever lease it takes before reading, and cannot end before the test
// has looked at it. A fanotify permission event makes the reader's read()
// wait for this program's answer.
//
//   hold_read FILE
//
// prints "ready" once the file is watched, then takes the reader's process
// ID as a line on its input. It prints "held PID" once a read waits, and
// lets it go on at the next line or the end of its input; or "ended" if the
// reader ends first, having read nothing.

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int fail(const char* what)
{
    std::perror(what);
    return 1;
}

bool readLine(char (&line)[32])
{
    return std::fgets(line, sizeof line, stdin) != nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: hold_read FILE\n", stderr);
        return 2;
    }
    const int watch = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (watch < 0) {
        return fail("fanotify_init");
    }
    if (fanotify_mark(watch, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, argv[1]) != 0) {
        return fail("fanotify_mark");
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::puts("ready");
    char line[32];
    if (!readLine(line)) {
        return fail("the reader's process ID");
    }
    // A process's pidfd turns readable once it has ended.
    const int reader = static_cast<int>(syscall(SYS_pidfd_open, std::atoi(line), 0));
    if (reader < 0) {
        return fail("pidfd_open");
    }
    pollfd waits[] = {{watch, POLLIN, 0}, {reader, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
        return fail("poll");
    }
    if ((waits[0].revents & POLLIN) == 0) {
        std::puts("ended");
        return 0;
    }
    fanotify_event_metadata event = {};
    if (read(watch, &event, sizeof event) != static_cast<ssize_t>(sizeof event) || event.fd < 0) {
        return fail("read");
    }
    std::printf("held %d\n", static_cast<int>(event.pid));
    readLine(line);
    const fanotify_response answer = {event.fd, FAN_ALLOW};
    if (write(watch, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) {
        return fail("write");
    }
    close(event.fd);
    return 0;
}
