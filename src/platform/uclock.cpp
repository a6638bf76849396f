// The parts of uclock.h that are the same on every system.
#include "platform/uclock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

// Wall-clock milliseconds, truncated from the system clock's finer ticks.
int64_t UnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Now is read once so the formatted seconds and the ".zzz" suffix describe the same instant; a Now
// ending in 042 adds ".042".
std::string LocalTimeText(const char* Pattern, bool WithMillis) {
    const int64_t Now = UnixMs();
    std::string Out = LocalTimeTextAt(Now, Pattern);
    if (WithMillis) {
        char Ms[8];
        std::snprintf(Ms, sizeof Ms, ".%03d", static_cast<int>(Now % 1000));
        Out += Ms;
    }
    return Out;
}

bool LocalDayStartMs(const std::string& Date, int64_t& Ms) {
    int Y = 0, M = 0, D = 0;
    char Tail = 0;
    // With exactly 10 bytes and no %c match sscanf returns 3; a one-digit field leaves a byte for
    // %c, giving 4, so the text is rejected.
    if (Date.size() != 10 || std::sscanf(Date.c_str(), "%4d-%2d-%2d%c", &Y, &M, &D, &Tail) != 3) return false;
    if (Y < 1970 || Y > 9999 || M < 1 || M > 12 || D < 1 || D > 31) return false;
    std::tm tmv{};
    tmv.tm_year = Y - 1900;
    tmv.tm_mon = M - 1;
    tmv.tm_mday = D;
    // -1 lets mktime decide whether daylight saving applies on that day.
    tmv.tm_isdst = -1;
    const time_t secs = mktime(&tmv);
    // mktime normalises 31 April into 1 May: such a day does not exist.
    if (secs == static_cast<time_t>(-1) || tmv.tm_mday != D || tmv.tm_mon != M - 1) return false;
    Ms = static_cast<int64_t>(secs) * 1000;
    return true;
}
