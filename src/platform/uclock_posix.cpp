#include "platform/uclock.h"

#include <cstdio>
#include <ctime>
#include <sys/time.h>

uint64_t TickMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

std::string LocalTimeText(const char* Pattern, bool WithMillis) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm tmv{};
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tmv);
    char buf[128];
    size_t n = std::strftime(buf, sizeof buf, Pattern, &tmv);
    std::string out(buf, n);
    if (WithMillis) {
        char ms[8];
        std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(tv.tv_usec / 1000));
        out += ms;
    }
    return out;
}

std::string LocalTimeTextAt(int64_t UnixMs, const char* Pattern) {
    const time_t secs = static_cast<time_t>(UnixMs >= 0 ? UnixMs / 1000 : (UnixMs - 999) / 1000);
    std::tm tmv{};
    localtime_r(&secs, &tmv);
    char buf[128];
    const size_t n = std::strftime(buf, sizeof buf, Pattern, &tmv);
    return std::string(buf, n);
}
