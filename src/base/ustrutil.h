// Small text helpers shared by the engine's units (trimming and letter case
// come from the profile's text helpers).
#pragma once

#include "base/utext.h"

#include <cstdio>
#include <string>

// snprintf into a std::string (numbers follow the C library's locale).
template <typename... TArgs> std::string FormatText(const char* Pattern, TArgs... Args) {
    char Buf[512];
    const int N = std::snprintf(Buf, sizeof Buf, Pattern, Args...);
    if (N < 0) return std::string();
    if (static_cast<size_t>(N) < sizeof Buf) return std::string(Buf, static_cast<size_t>(N));
    std::string Big(static_cast<size_t>(N) + 1, '\0');
    std::snprintf(Big.data(), Big.size(), Pattern, Args...);
    Big.resize(static_cast<size_t>(N));
    return Big;
}
