// Child processes on Windows: CreateProcessW with a command line quoted as the
// C runtime splits it, anonymous pipes for the piped streams, no console
// window. Every child starts suspended, joins the audio job (a job object that
// kills its members when the program ends, however it ends) and only then runs.
//
// Every live child is kept in a registry, so that a kill by process id from
// elsewhere in the program goes through the owning handle. A process handle
// keeps the process object alive, so its id cannot be reused while the handle
// is open.
#include "platform/uprocess.h"

#include "platform/uaudiojob.h"
#include "platform/uprocutil.h"
#include "platform/uwide_win.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The exit code a hard kill leaves, as a kill by signal 9 reads on Linux.
constexpr UINT CKilledExitCode = 128 + 9;
// How often a wait on a pipe looks again (anonymous pipes cannot be waited on).
constexpr int CPipePollMs = 5;

void CloseH(HANDLE& H) {
    if (H && H != INVALID_HANDLE_VALUE) CloseHandle(H);
    H = nullptr;
}

struct TChildCore {
    std::mutex M; // guards the pipe handles' closing against readers and writers
    HANDLE Process = nullptr;
    DWORD Pid = 0;
    HANDLE In = nullptr, Out = nullptr, Err = nullptr;

    ~TChildCore() {
        CloseH(In);
        CloseH(Out);
        CloseH(Err);
        CloseH(Process);
    }
    bool Ended() const { return WaitForSingleObject(Process, 0) == WAIT_OBJECT_0; }
    void Kill() {
        if (!Ended()) TerminateProcess(Process, CKilledExitCode);
    }
    bool WaitEnded(int Ms) {
        return WaitForSingleObject(Process, Ms < 0 ? INFINITE : static_cast<DWORD>(Ms)) == WAIT_OBJECT_0;
    }
};

struct TRegistry {
    std::mutex M;
    std::vector<std::shared_ptr<TChildCore>> Children;
    void Remove(const std::shared_ptr<TChildCore>& C) {
        std::lock_guard<std::mutex> L(M);
        std::erase(Children, C);
    }
};

TRegistry& Registry() {
    static TRegistry* R = new TRegistry; // used until the very end
    return *R;
}

// Starts are one at a time: the child's inheritable pipe ends exist only
// inside this lock, so no other child can inherit them by accident.
std::mutex GStartLock;

// A path (with or without ".exe"), or a bare name looked up as Windows does
// (the program's folder, the system folders, PATH).
std::wstring ResolveExecutable(const std::string& Exe) {
    const std::wstring W = Widen(Exe);
    if (W.empty()) return {};
    DWORD N = SearchPathW(nullptr, W.c_str(), L".exe", 0, nullptr, nullptr);
    if (N == 0) return {};
    std::wstring Full(N, L'\0');
    N = SearchPathW(nullptr, W.c_str(), L".exe", N, Full.data(), nullptr);
    if (N == 0 || N >= Full.size()) return {};
    Full.resize(N);
    const DWORD Attr = GetFileAttributesW(Full.c_str());
    if (Attr == INVALID_FILE_ATTRIBUTES || (Attr & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return Full;
}

std::wstring CommandLine(const std::wstring& Path, const std::vector<std::string>& Args) {
    std::wstring Line = QuoteCommandArg(Path);
    for (const std::string& A : Args)
        Line += L" " + QuoteCommandArg(Widen(A));
    return Line;
}

// The program's environment with Extra ("NAME=value") added; a name given
// there replaces the inherited one (names compare without regard to case).
std::wstring EnvironmentBlock(const std::vector<std::string>& Extra) {
    std::vector<std::wstring> Vars;
    if (wchar_t* Env = GetEnvironmentStringsW()) {
        for (const wchar_t* P = Env; *P; P += wcslen(P) + 1)
            Vars.emplace_back(P);
        FreeEnvironmentStringsW(Env);
    }
    for (const std::string& E : Extra) {
        const std::wstring W = Widen(E);
        const size_t Eq = W.find(L'=', 1);
        if (Eq == std::wstring::npos) continue;
        const std::wstring Name = W.substr(0, Eq + 1);
        std::erase_if(Vars, [&](const std::wstring& V) {
            return V.size() >= Name.size() &&
                   CompareStringOrdinal(V.c_str(), static_cast<int>(Name.size()), Name.c_str(),
                                        static_cast<int>(Name.size()), TRUE) == CSTR_EQUAL;
        });
        Vars.push_back(W);
    }
    std::wstring Block;
    for (const std::wstring& V : Vars)
        Block += V + L'\0';
    Block += L'\0';
    return Block;
}

HANDLE InheritableNul() {
    SECURITY_ATTRIBUTES Sa{sizeof Sa, nullptr, TRUE};
    return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &Sa,
                       OPEN_EXISTING, 0, nullptr);
}

// A pipe whose child end (Read for stdin, Write for output) is inheritable.
bool MakePipe(HANDLE& Read, HANDLE& Write, bool ChildReads) {
    SECURITY_ATTRIBUTES Sa{sizeof Sa, nullptr, TRUE};
    if (!CreatePipe(&Read, &Write, &Sa, 1 << 16)) return false;
    SetHandleInformation(ChildReads ? Write : Read, HANDLE_FLAG_INHERIT, 0);
    return true;
}

HANDLE InheritableCopy(HANDLE H) {
    HANDLE Copy = nullptr;
    if (!H || H == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), H, GetCurrentProcess(), &Copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return Copy;
}

// Waits until the pipe has data or is closed, Ms at most; Stopped ends it early.
template <class TStopped> bool PollPipe(HANDLE H, int Ms, TStopped Stopped) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(Ms, 0));
    for (;;) {
        DWORD Avail = 0;
        if (!H || !PeekNamedPipe(H, nullptr, 0, nullptr, &Avail, nullptr) || Avail > 0) return true;
        if (Stopped() || std::chrono::steady_clock::now() >= Deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(CPipePollMs));
    }
}

} // namespace

struct TChildProcess::TState {
    std::shared_ptr<TChildCore> Core;
};

TChildProcess::TChildProcess() = default;

TChildProcess::~TChildProcess() {
    if (!Valid()) return;
    FState->Core->Kill();
    FState->Core->WaitEnded(2000);
    Registry().Remove(FState->Core);
}

TChildProcess::TChildProcess(TChildProcess&& Other) noexcept : FState(std::move(Other.FState)) {}

TChildProcess& TChildProcess::operator=(TChildProcess&& Other) noexcept {
    if (this != &Other) {
        TChildProcess Old(std::move(*this));
        FState = std::move(Other.FState);
    }
    return *this;
}

TChildProcess TChildProcess::Start(const std::string& Exe, const std::vector<std::string>& Args,
                                   const TProcessOptions& Options, std::string* Err) {
    auto Fail = [&](const std::string& Why) {
        if (Err) *Err = Why;
        return TChildProcess();
    };
    if (Options.In == TStdio::MergeIntoStdout || Options.Out == TStdio::MergeIntoStdout)
        return Fail("opção de redirecionamento inválida para " + Exe);
    const std::wstring Path = ResolveExecutable(Exe);
    if (Path.empty()) return Fail("executável não encontrado: " + Exe);
    std::wstring Line = CommandLine(Path, Args);
    std::wstring Env = EnvironmentBlock(Options.Env);
    const std::wstring Dir = Widen(Options.WorkDir);
    EnsureAudioJob();

    auto Core = std::make_shared<TChildCore>();
    {
        std::lock_guard<std::mutex> L(GStartLock);
        // The child's ends, closed here once the child has its copies.
        HANDLE ChildIn = nullptr, ChildOut = nullptr, ChildErr = nullptr;
        struct TCloser {
            HANDLE* H[3];
            ~TCloser() {
                for (HANDLE* P : H)
                    CloseH(*P);
            }
        } Closer{{&ChildIn, &ChildOut, &ChildErr}};
        const auto SysFail = [&](const char* What) {
            return Fail("falha ao iniciar " + Exe + " (" + What + "): " + Win32ErrorText(GetLastError()));
        };
        auto Source = [&](TStdio Mode, DWORD Std, HANDLE& Child, HANDLE& Ours, bool ChildReads) {
            switch (Mode) {
            case TStdio::Discard:
                Child = InheritableNul();
                return Child != INVALID_HANDLE_VALUE;
            case TStdio::Inherit:
                Child = InheritableCopy(GetStdHandle(Std));
                return true;
            case TStdio::Pipe:
                return ChildReads ? MakePipe(Child, Ours, true) : MakePipe(Ours, Child, false);
            default:
                return true;
            }
        };
        if (!Source(Options.In, STD_INPUT_HANDLE, ChildIn, Core->In, true)) return SysFail("stdin");
        if (!Source(Options.Out, STD_OUTPUT_HANDLE, ChildOut, Core->Out, false)) return SysFail("stdout");
        if (Options.Err == TStdio::MergeIntoStdout)
            ChildErr = InheritableCopy(ChildOut);
        else if (!Source(Options.Err, STD_ERROR_HANDLE, ChildErr, Core->Err, false))
            return SysFail("stderr");

        STARTUPINFOW Si{};
        Si.cb = sizeof Si;
        Si.dwFlags = STARTF_USESTDHANDLES;
        Si.hStdInput = ChildIn;
        Si.hStdOutput = ChildOut;
        Si.hStdError = ChildErr;
        PROCESS_INFORMATION Pi{};
        if (!CreateProcessW(Path.c_str(), Line.data(), nullptr, nullptr, TRUE,
                            CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, Env.data(),
                            Dir.empty() ? nullptr : Dir.c_str(), &Si, &Pi))
            return SysFail("CreateProcess");
        Core->Process = Pi.hProcess;
        Core->Pid = Pi.dwProcessId;
        // In the job before it runs a single instruction, so its own children are too.
        AssignPidToAudioJob(static_cast<pid_t>(Pi.dwProcessId));
        ResumeThread(Pi.hThread);
        CloseHandle(Pi.hThread);
    }
    if (Options.Group) Options.Group->Add(static_cast<pid_t>(Core->Pid));
    {
        TRegistry& Reg = Registry();
        std::lock_guard<std::mutex> L(Reg.M);
        Reg.Children.push_back(Core);
    }
    TChildProcess P;
    P.FState = std::make_unique<TState>();
    P.FState->Core = std::move(Core);
    return P;
}

bool TChildProcess::Valid() const {
    return FState && FState->Core;
}

pid_t TChildProcess::Pid() const {
    return Valid() ? static_cast<pid_t>(FState->Core->Pid) : 0;
}

bool TChildProcess::Running() {
    return Valid() && !FState->Core->Ended();
}

std::optional<int> TChildProcess::ExitCode() {
    if (!Valid() || !FState->Core->Ended()) return std::nullopt;
    DWORD Code = 0;
    if (!GetExitCodeProcess(FState->Core->Process, &Code)) return -1;
    return static_cast<int>(Code);
}

size_t TChildProcess::BytesAvailable(TPipe Which) {
    if (!Valid()) return 0;
    TChildCore& C = *FState->Core;
    std::lock_guard<std::mutex> L(C.M);
    DWORD Avail = 0;
    const HANDLE H = Which == TPipe::Stdout ? C.Out : C.Err;
    if (!H || !PeekNamedPipe(H, nullptr, 0, nullptr, &Avail, nullptr)) return 0;
    return Avail;
}

bool TChildProcess::WaitReadable(TPipe Which, int TimeoutMs) {
    if (!Valid()) return false;
    TChildCore& C = *FState->Core;
    return PollPipe(Which == TPipe::Stdout ? C.Out : C.Err, TimeoutMs, [] { return false; });
}

bool TChildProcess::WaitReadable(TPipe Which, int TimeoutMs, const std::stop_token& Stop) {
    if (!Valid() || Stop.stop_requested()) return false;
    TChildCore& C = *FState->Core;
    return PollPipe(Which == TPipe::Stdout ? C.Out : C.Err, TimeoutMs,
                    [&] { return Stop.stop_requested(); }) &&
           !Stop.stop_requested();
}

long TChildProcess::ReadSome(TPipe Which, void* Buf, size_t Count) {
    if (!Valid() || Count == 0) return -1;
    const HANDLE H = Which == TPipe::Stdout ? FState->Core->Out : FState->Core->Err;
    if (!H) return -1;
    DWORD Avail = 0;
    if (!PeekNamedPipe(H, nullptr, 0, nullptr, &Avail, nullptr))
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1; // the child closed its end
    if (Avail == 0) return -1;
    DWORD Got = 0;
    const DWORD Want = static_cast<DWORD>(std::min<size_t>({Count, Avail, 1u << 30}));
    if (!ReadFile(H, Buf, Want, &Got, nullptr)) return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return static_cast<long>(Got);
}

bool TChildProcess::WriteAll(const void* Buf, size_t Count) {
    if (!Valid()) return false;
    TChildCore& C = *FState->Core;
    std::lock_guard<std::mutex> L(C.M);
    const char* P = static_cast<const char*>(Buf);
    while (Count > 0) {
        DWORD Done = 0;
        if (!C.In ||
            !WriteFile(C.In, P, static_cast<DWORD>(std::min<size_t>(Count, 1u << 30)), &Done, nullptr))
            return false;
        P += Done;
        Count -= Done;
    }
    return true;
}

void TChildProcess::CloseStdin() {
    if (!Valid()) return;
    std::lock_guard<std::mutex> L(FState->Core->M);
    CloseH(FState->Core->In);
}

void TChildProcess::Kill() {
    if (!Valid()) return;
    FState->Core->Kill();
    FState->Core->WaitEnded(2000);
}

bool TChildProcess::WaitExit(int TimeoutMs) {
    if (!Valid()) return true;
    return FState->Core->WaitEnded(std::max(TimeoutMs, 0));
}

bool KillOwnedChild(pid_t Pid, int WaitMs) {
    if (Pid <= 0) return false;
    std::vector<std::shared_ptr<TChildCore>> Found;
    {
        TRegistry& Reg = Registry();
        std::lock_guard<std::mutex> L(Reg.M);
        for (const auto& C : Reg.Children)
            if (static_cast<pid_t>(C->Pid) == Pid) Found.push_back(C);
    }
    for (const auto& C : Found) {
        C->Kill();
        C->WaitEnded(WaitMs);
    }
    return !Found.empty();
}

bool StartDetached(const std::string& Exe, const std::vector<std::string>& Args, std::string* Err) {
    const std::wstring Path = ResolveExecutable(Exe);
    if (Path.empty()) {
        if (Err) *Err = "executável não encontrado: " + Exe;
        return false;
    }
    std::wstring Line = CommandLine(Path, Args);
    STARTUPINFOW Si{};
    Si.cb = sizeof Si;
    PROCESS_INFORMATION Pi{};
    // Not in the audio job: a browser or the sound settings outlive the program.
    if (!CreateProcessW(Path.c_str(), Line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &Si, &Pi)) {
        if (Err) *Err = "falha ao iniciar " + Exe + ": " + Win32ErrorText(GetLastError());
        return false;
    }
    CloseHandle(Pi.hThread);
    CloseHandle(Pi.hProcess);
    return true;
}
