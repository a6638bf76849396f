#include "platform/uclock.h"

#include <windows.h>

#include <cstdio>
#include <ctime>

uint64_t TickMs() {
    return GetTickCount64();
}

std::string LocalTimeText(const char* Pattern, bool WithMillis) {
    SYSTEMTIME St{};
    GetLocalTime(&St);
    std::tm Tm{};
    Tm.tm_year = St.wYear - 1900;
    Tm.tm_mon = St.wMonth - 1;
    Tm.tm_mday = St.wDay;
    Tm.tm_hour = St.wHour;
    Tm.tm_min = St.wMinute;
    Tm.tm_sec = St.wSecond;
    Tm.tm_wday = St.wDayOfWeek;
    Tm.tm_isdst = -1;
    char Buf[128];
    const size_t N = std::strftime(Buf, sizeof Buf, Pattern, &Tm);
    std::string Out(Buf, N);
    if (WithMillis) {
        char Ms[8];
        std::snprintf(Ms, sizeof Ms, ".%03d", static_cast<int>(St.wMilliseconds));
        Out += Ms;
    }
    return Out;
}

std::string LocalTimeTextAt(int64_t UnixMs, const char* Pattern) {
    const time_t Secs = static_cast<time_t>(UnixMs >= 0 ? UnixMs / 1000 : (UnixMs - 999) / 1000);
    std::tm Tm{};
    localtime_s(&Tm, &Secs);
    char Buf[128];
    const size_t N = std::strftime(Buf, sizeof Buf, Pattern, &Tm);
    return std::string(Buf, N);
}
