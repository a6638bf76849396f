/*
 * POSIX versions: TickMs reads CLOCK_MONOTONIC, and LocalTimeTextAt rounds milliseconds down to
 * whole seconds (-1 ms gives -1 s), then formats through localtime_r and strftime into 128 bytes.
 */
#include "platform/uclock.h"

#include <cstdio>
#include <ctime>
#include <sys/time.h>

uint64_t TickMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

std::string LocalTimeTextAt(int64_t UnixMs, const char* Pattern) {
    const time_t secs = static_cast<time_t>(UnixMs >= 0 ? UnixMs / 1000 : (UnixMs - 999) / 1000);
    std::tm tmv{};
    localtime_r(&secs, &tmv);
    char buf[128];
    const size_t n = std::strftime(buf, sizeof buf, Pattern, &tmv);
    return std::string(buf, n);
}
