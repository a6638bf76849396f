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
