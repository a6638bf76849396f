// Small text helpers shared by the engine's units.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

// Empty or all-blank input gives an empty string; "  ab \n" gives B=2, E=3 and so "ab".
inline std::string TrimText(const std::string& S) {
    const char* Blank = " \t\r\n\v\f";
    const size_t B = S.find_first_not_of(Blank);
    if (B == std::string::npos) return std::string();
    const size_t E = S.find_last_not_of(Blank);
    return S.substr(B, E - B + 1);
}

inline std::string LowerText(std::string S) {
    // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative,
    // undefined values.
    std::transform(S.begin(), S.end(), S.begin(),
                   [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
    return S;
}

inline bool Contains(const std::string& S, const char* What) { return S.find(What) != std::string::npos; }

// snprintf into a std::string (numbers follow the C library's locale).
template <typename... TArgs> std::string FormatText(const char* Pattern, TArgs... Args) {
    char Buf[512];
    // N is the full length wanted even when the output was cut short; a negative N means an
    // encoding error.
    const int N = std::snprintf(Buf, sizeof Buf, Pattern, Args...);
    if (N < 0) return std::string();
    if (static_cast<size_t>(N) < sizeof Buf) return std::string(Buf, static_cast<size_t>(N));
    // Longer output is formatted again into N+1 bytes; resize then drops the terminator.
    std::string Big(static_cast<size_t>(N) + 1, '\0');
    std::snprintf(Big.data(), Big.size(), Pattern, Args...);
    Big.resize(static_cast<size_t>(N));
    return Big;
}
