/*
 * Loads modules through LoadLibraryExW on the widened path and finds symbols with GetProcAddress;
 * a null module yields a null symbol rather than a call.
 */
#include "platform/umodule.h"

#include "platform/uwide_win.h"

#include <windows.h>

void* OpenModule(const std::string& Path, std::string& Err) {
    // Its own dependencies are looked up beside the module first.
    HMODULE H = LoadLibraryExW(Widen(Path).c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    // Err gets the system's text for the failing call's last error code.
    if (!H) Err = Win32ErrorText(GetLastError());
    return reinterpret_cast<void*>(H);
}

void* ModuleSymbol(void* Module, const char* Name) {
    return Module ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(Module), Name)) : nullptr;
}
