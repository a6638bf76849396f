#include "platform/uinstance.h"

#include "platform/upaths.h"
#include "platform/uwide_win.h"

#include <windows.h>

#include <cstdint>

// A named mutex of the session: "Local\RidizIdazeSingleInstance" for the data
// folder beside the program, and that name with a fingerprint of the folder
// for any other data folder, so that stations with folders of their own run
// side by side. The system drops the mutex with the process, also when it
// crashes or is killed.

namespace {
std::wstring MutexName(const std::string& Folder) {
    const std::wstring Base = L"Local\\RidizIdazeSingleInstance";
    const std::string Full = WithSlash(ExpandFileName(Folder));
    if (SamePath(Full, ExeFolder())) return Base;
    // The folder's full path in upper case (the file system ignores case),
    // with one separator, through FNV-1a.
    std::wstring W = Widen(Full);
    for (wchar_t& C : W)
        if (C == L'/') C = L'\\';
    CharUpperBuffW(W.data(), static_cast<DWORD>(W.size()));
    uint64_t H = 14695981039346656037ull;
    for (wchar_t C : W) {
        H ^= static_cast<uint16_t>(C);
        H *= 1099511628211ull;
    }
    wchar_t Hex[17];
    swprintf(Hex, 17, L"%016llx", static_cast<unsigned long long>(H));
    return Base + L"-" + Hex;
}
} // namespace

TSingleInstance::~TSingleInstance() {
    Release();
}

TSingleInstance::TResult TSingleInstance::Acquire(const std::string& Folder, std::string* Err) {
    Release();
    HANDLE M = CreateMutexW(nullptr, TRUE, MutexName(Folder).c_str());
    const DWORD Code = GetLastError();
    if (!M) {
        if (Code == ERROR_ACCESS_DENIED) return Busy; // made by another user's copy in this session
        if (Err) *Err = Win32ErrorText(Code);
        return Failed;
    }
    if (Code == ERROR_ALREADY_EXISTS) {
        CloseHandle(M);
        return Busy;
    }
    FHandle = reinterpret_cast<intptr_t>(M);
    return Acquired;
}

void TSingleInstance::Release() {
    if (FHandle >= 0) {
        CloseHandle(reinterpret_cast<HANDLE>(FHandle));
        FHandle = -1;
    }
}
