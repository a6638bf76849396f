/*
 * Keeps session autostart as the string value RidizIdaze under the current user's Run key.
 * AutostartEntryPath returns only a readable description of where that value lives, not a file
 * path. AutostartExecLine quotes arguments for a command line, and WriteAutostartEntry creates the
 * key if needed and stores the line as REG_SZ. ReadAutostartExec asks for the size first and then
 * reads the value, and RemoveAutostartEntry deletes the value.
 */
#include "platform/uautostart.h"

#include "platform/uwide_win.h"

#include <windows.h>

#include <algorithm>

// Starting with the session: the string value "RidizIdaze" under the current
// user's Run key, which Windows starts at sign-in.

namespace {
const wchar_t* const CRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t* const CValue = L"RidizIdaze";
} // namespace

std::string AutostartEntryPath() {
    return "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\RidizIdaze";
}

bool AutostartExecLine(const std::vector<std::string>& Args, std::string& Exec) {
    Exec.clear();
    const auto Control = [](unsigned char C) { return C < 0x20 || C == 0x7f; };
    for (const std::string& A : Args)
        if (std::any_of(A.begin(), A.end(), Control)) return false; // no line breaks in a registry command
    for (const std::string& A : Args) {
        if (!Exec.empty()) Exec += ' ';
        // The program's path always gets quotes, as Windows shows it.
        const std::wstring W = Widen(A);
        // A first argument that already begins with a quote goes through QuoteCommandArg like the
        // rest.
        Exec += Narrow(&A == &Args.front() && W.front() != L'"' ? L"\"" + W + L"\"" : QuoteCommandArg(W));
    }
    return true;
}

bool WriteAutostartEntry(const std::string& Exec, std::string& Err) {
    HKEY Key = nullptr;
    // Opens the Run key, or creates it when absent.
    LSTATUS Rc =
        RegCreateKeyExW(HKEY_CURRENT_USER, CRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &Key, nullptr);
    if (Rc != ERROR_SUCCESS) {
        Err = "OpenKey Run falhou: " + Win32ErrorText(static_cast<unsigned long>(Rc));
        return false;
    }
    const std::wstring W = Widen(Exec);
    Rc = RegSetValueExW(Key, CValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(W.c_str()),
                        static_cast<DWORD>((W.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(Key);
    if (Rc != ERROR_SUCCESS) {
        Err = Win32ErrorText(static_cast<unsigned long>(Rc));
        return false;
    }
    return true;
}

bool ReadAutostartExec(std::string& Exec) {
    DWORD Size = 0;
    // With no buffer, this call only reports the byte size the value needs.
    if (RegGetValueW(HKEY_CURRENT_USER, CRunKey, CValue, RRF_RT_REG_SZ, nullptr, nullptr, &Size) !=
        ERROR_SUCCESS)
        return false;
    // One extra character of room beyond the reported size; the value can also change between the
    // two calls, and the second call then fails and gives false.
    std::wstring W(Size / sizeof(wchar_t) + 1, L'\0');
    Size = static_cast<DWORD>(W.size() * sizeof(wchar_t));
    if (RegGetValueW(HKEY_CURRENT_USER, CRunKey, CValue, RRF_RT_REG_SZ, nullptr, W.data(), &Size) !=
        ERROR_SUCCESS)
        return false;
    // Cuts the string at the first null, dropping the terminator and the spare room.
    W.resize(wcsnlen(W.c_str(), W.size()));
    Exec = Narrow(W);
    return true;
}

bool RemoveAutostartEntry(std::string& Err) {
    Err.clear();
    const LSTATUS Rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, CRunKey, CValue);
    if (Rc == ERROR_SUCCESS) return true;
    // A missing value or key means there was no entry: false with Err empty.
    if (Rc != ERROR_FILE_NOT_FOUND && Rc != ERROR_PATH_NOT_FOUND)
        Err = Win32ErrorText(static_cast<unsigned long>(Rc));
    return false;
}
