/*
 * Converts text between UTF-8 and UTF-16 for Win32 calls, reads environment variables and system
 * error messages through those conversions, and quotes single command-line arguments for the C
 * runtime's splitting.
 */
#include "platform/uwide_win.h"

#include <windows.h>

std::wstring Widen(const std::string& Utf8) {
    if (Utf8.empty()) return {};
    // The first call has no buffer and only measures; the second writes exactly N characters, so
    // the string gets no terminator inside it.
    const int N = MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), nullptr, 0);
    std::wstring W(static_cast<size_t>(N), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), W.data(), N);
    return W;
}

std::string Narrow(const std::wstring& Utf16) {
    if (Utf16.empty()) return {};
    const int N = WideCharToMultiByte(CP_UTF8, 0, Utf16.data(), static_cast<int>(Utf16.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string S(static_cast<size_t>(N), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Utf16.data(), static_cast<int>(Utf16.size()), S.data(), N, nullptr,
                        nullptr);
    return S;
}

std::string EnvText(const char* Name) {
    const std::wstring W = Widen(Name);
    const DWORD N = GetEnvironmentVariableW(W.c_str(), nullptr, 0);
    if (N == 0) return {};
    std::wstring V(N, L'\0');
    const DWORD Got = GetEnvironmentVariableW(W.c_str(), V.data(), N);
    // Got is less than N only when the value fit; a value that grew between the two calls gives an
    // empty result.
    V.resize(Got < N ? Got : 0);
    return Narrow(V);
}

std::string Win32ErrorText(unsigned long Code) {
    wchar_t* Buf = nullptr;
    const DWORD N = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, Code, 0, reinterpret_cast<wchar_t*>(&Buf), 0, nullptr);
    std::wstring W = N && Buf ? std::wstring(Buf, N) : std::wstring();
    if (Buf) LocalFree(Buf);
    // Trailing line breaks, blanks and full stops are dropped; a code the system has no text for
    // gives "error " followed by the code.
    while (!W.empty() && (W.back() == L'\n' || W.back() == L'\r' || W.back() == L' ' || W.back() == L'.'))
        W.pop_back();
    return W.empty() ? "error " + std::to_string(Code) : Narrow(W);
}

std::wstring QuoteCommandArg(const std::wstring& Arg) {
    if (!Arg.empty() && Arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return Arg;
    std::wstring Q = L"\"";
    size_t Backslashes = 0;
    for (wchar_t C : Arg) {
        if (C == L'\\') {
            ++Backslashes;
            continue;
        }
        // Backslashes count literally unless a quote follows them.
        Q.append(C == L'"' ? Backslashes * 2 + 1 : Backslashes, L'\\');
        Backslashes = 0;
        Q += C;
    }
    Q.append(Backslashes * 2, L'\\'); // before the closing quote
    Q += L'"';
    return Q;
}
