// Process file descriptors (pidfd), shared by the Linux process units. A pidfd
// pins one process: signals sent through it cannot hit another process that
// later got the same id, and it polls readable once that process has ended.
#pragma once

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

// -1 (errno set) when the process is gone or the kernel offers no pidfds.
inline int OpenPidFd(pid_t Pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, Pid, 0));
#else
    (void)Pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Waits up to Ms for the process behind PidFd to end; without a pidfd it only
// sleeps a few milliseconds, so that the caller can poll.
inline void WaitOnPidFd(int PidFd, int Ms) {
    if (Ms <= 0) return;
    if (PidFd >= 0) {
        pollfd p{PidFd, POLLIN, 0};
        poll(&p, 1, Ms);
    } else {
        timespec ts{0, std::min(Ms, 5) * 1000000L};
        nanosleep(&ts, nullptr);
    }
}
