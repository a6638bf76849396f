// The test helpers of support/tempdir.h for the Windows test programs.
#include "support/tempdir.h"

#include "platform/upaths.h"
#include "platform/uwide_win.h"

#include <windows.h>
#include <winsock2.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

// Tries up to 100 random names under the temporary folder. CreateDirectoryW fails when a name
// exists, so the folder made is always a new one. The path is kept with a trailing backslash.
TTempDir::TTempDir() {
    wchar_t Base[MAX_PATH + 1];
    const DWORD N = GetTempPathW(MAX_PATH + 1, Base);
    if (N == 0) throw std::runtime_error("no temporary folder");
    // Seeded once per process from random_device mixed with the process id, so test processes
    // running side by side pick different names.
    static std::mt19937 Rng(std::random_device{}() ^ GetCurrentProcessId());
    for (int Try = 0; Try < 100; ++Try) {
        // The temporary path returned already ends in a backslash, so the name is appended
        // directly, using N as its length.
        const std::wstring Dir = std::wstring(Base, N) + L"ridizidaze-test-" + std::to_wstring(Rng());
        if (CreateDirectoryW(Dir.c_str(), nullptr)) {
            FPath = Narrow(Dir) + "\\";
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

// The error_code form keeps remove_all from throwing in a destructor; a failed removal is ignored.
TTempDir::~TTempDir() {
    std::error_code Ec;
    fs::remove_all(fs::path(Widen(FPath)), Ec);
}

std::string ReadFileText(const std::string& Path) {
    std::string Text;
    ::ReadFileText(Path, Text);
    return Text;
}

// CREATE_ALWAYS creates the file or truncates an existing one; share mode 0 keeps others out while
// writing.
void WriteFileText(const std::string& Path, const std::string& Text) {
    HANDLE H = CreateFileW(Widen(Path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (H == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot write " + Path);
    DWORD Done = 0;
    WriteFile(H, Text.data(), static_cast<DWORD>(Text.size()), &Done, nullptr);
    CloseHandle(H);
}

namespace {
struct TWinsock {
    TWinsock() {
        WSADATA D;
        WSAStartup(MAKEWORD(2, 2), &D);
    }
};

bool PortFree(int Port) {
    // A static local, so WSAStartup runs once, on the first check, before any socket is made.
    static TWinsock Ws;
    SOCKET S = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (S == INVALID_SOCKET) return false;
    // Exclusive use: a port that any socket holds fails to bind.
    BOOL One = TRUE;
    setsockopt(S, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&One), sizeof One);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(static_cast<u_short>(Port));
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A successful bind only shows the port was free at that moment. The socket is closed at once,
    // so callers must still cope with losing the port.
    const bool Ok = bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
    closesocket(S);
    return Ok;
}
} // namespace

// Returns the first of Count consecutive free ports. The range tops out at 32000 - Count so the
// last port stays at or below 31999, for example a base of at most 31997 for Count 3. The mutex
// keeps callers in this process from checking at the same time.
int FreeLoopbackPort(int Count) {
    static std::mutex Lock;
    std::lock_guard<std::mutex> Guard(Lock);
    static std::mt19937 Rng(std::random_device{}() ^ GetCurrentProcessId());
    // Below the ephemeral ports of Linux (the host of Wine) and of Windows.
    std::uniform_int_distribution<int> Dist(12000, 32000 - Count);
    for (int Attempt = 0; Attempt < 500; ++Attempt) {
        const int Base = Dist(Rng);
        bool All = true;
        for (int I = 0; I < Count && All; ++I)
            All = PortFree(Base + I);
        if (All) return Base;
    }
    throw std::runtime_error("no free loopback port");
}
