/*
 * Windows versions: TickMs uses GetTickCount64, and LocalTimeTextAt rounds down to seconds like
 * the POSIX one, formatting through localtime_s and strftime.
 */
#include "platform/uclock.h"

#include <windows.h>

#include <cstdio>
#include <ctime>

uint64_t TickMs() {
    return GetTickCount64();
}

std::string LocalTimeTextAt(int64_t UnixMs, const char* Pattern) {
    const time_t Secs = static_cast<time_t>(UnixMs >= 0 ? UnixMs / 1000 : (UnixMs - 999) / 1000);
    std::tm Tm{};
    localtime_s(&Tm, &Secs);
    char Buf[128];
    const size_t N = std::strftime(Buf, sizeof Buf, Pattern, &Tm);
    return std::string(Buf, N);
}
