// Text at the Win32 boundary: the program keeps every text in UTF-8; the wide
// (UTF-16) API of Windows gets and gives it through these conversions.
#pragma once

#include <string>

std::wstring Widen(const std::string& Utf8);
std::string Narrow(const std::wstring& Utf16);
// The value of an environment variable in UTF-8; empty when unset.
std::string EnvText(const char* Name);
// The system's message for a Win32 error code, without its trailing line break.
std::string Win32ErrorText(unsigned long Code);

// One argument of a command line as the Windows C runtime splits it again
// (CommandLineToArgvW): quoted when it holds blanks or quotes or is empty,
// with the backslashes before a quote doubled.
std::wstring QuoteCommandArg(const std::wstring& Arg);
