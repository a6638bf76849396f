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

int64_t UnixMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string LocalTimeTextAt(int64_t UnixMs, const char* Pattern) {
    const time_t secs = static_cast<time_t>(UnixMs >= 0 ? UnixMs / 1000 : (UnixMs - 999) / 1000);
    std::tm tmv{};
    localtime_r(&secs, &tmv);
    char buf[128];
    const size_t n = std::strftime(buf, sizeof buf, Pattern, &tmv);
    return std::string(buf, n);
}

bool LocalDayStartMs(const std::string& Date, int64_t& Ms) {
    int Y = 0, M = 0, D = 0;
    char Tail = 0;
    if (Date.size() != 10 || std::sscanf(Date.c_str(), "%4d-%2d-%2d%c", &Y, &M, &D, &Tail) != 3) return false;
    if (Y < 1970 || Y > 9999 || M < 1 || M > 12 || D < 1 || D > 31) return false;
    std::tm tmv{};
    tmv.tm_year = Y - 1900;
    tmv.tm_mon = M - 1;
    tmv.tm_mday = D;
    tmv.tm_isdst = -1;
    const time_t secs = mktime(&tmv);
    // mktime normalises 31 April into 1 May: such a day does not exist.
    if (secs == static_cast<time_t>(-1) || tmv.tm_mday != D || tmv.tm_mon != M - 1) return false;
    Ms = static_cast<int64_t>(secs) * 1000;
    return true;
}
