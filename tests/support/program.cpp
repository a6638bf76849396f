#include "support/program.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

struct TProgram::TState {
    pid_t Pid = 0;
    std::optional<int> Exit;
    mutable std::mutex Lock;
    std::condition_variable ReaderEnded;
    int ReadersDone = 0;
    std::string Out, Err;
    std::thread OutReader, ErrReader;
};

namespace {
void ReadAll(int Fd, std::string& Into, std::mutex& Lock, std::condition_variable& Ended, int& Done) {
    char Buf[4096];
    for (;;) {
        ssize_t N = read(Fd, Buf, sizeof Buf);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) break;
        std::lock_guard<std::mutex> L(Lock);
        Into.append(Buf, static_cast<size_t>(N));
    }
    close(Fd);
    std::lock_guard<std::mutex> L(Lock);
    ++Done;
    Ended.notify_all();
}
} // namespace

TProgram::TProgram(const std::string& Exe, const std::vector<std::string>& Args,
                   const std::vector<std::string>& Env)
    : FState(std::make_unique<TState>()) {
    int OutPipe[2], ErrPipe[2];
    if (pipe2(OutPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(ErrPipe, O_CLOEXEC) != 0) {
        close(OutPipe[0]);
        close(OutPipe[1]);
        throw std::runtime_error("pipe failed");
    }

    std::vector<std::string> EnvList;
    for (char** E = environ; *E; ++E) {
        std::string Entry = *E;
        std::string Name = Entry.substr(0, Entry.find('='));
        bool Replaced = false;
        for (const auto& X : Env)
            if (X.substr(0, X.find('=')) == Name) Replaced = true;
        if (!Replaced) EnvList.push_back(Entry);
    }
    EnvList.insert(EnvList.end(), Env.begin(), Env.end());
    std::vector<char*> EnvP;
    for (auto& E : EnvList)
        EnvP.push_back(E.data());
    EnvP.push_back(nullptr);

    std::vector<std::string> ArgList{Exe};
    ArgList.insert(ArgList.end(), Args.begin(), Args.end());
    std::vector<char*> ArgP;
    for (auto& A : ArgList)
        ArgP.push_back(A.data());
    ArgP.push_back(nullptr);

    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls. A crashed test must not leave the program
    // running (and holding its ports): it dies with the thread that started it.
    int In = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t Parent = getpid();
    const pid_t Pid = In < 0 ? -1 : fork();
    if (Pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != Parent) _exit(127);
        dup2(In, 0);
        dup2(OutPipe[1], 1);
        dup2(ErrPipe[1], 2);
        execve(Exe.c_str(), ArgP.data(), EnvP.data());
        _exit(127);
    }
    const int Err = errno;
    if (In >= 0) close(In);
    close(OutPipe[1]);
    close(ErrPipe[1]);
    if (Pid < 0) {
        close(OutPipe[0]);
        close(ErrPipe[0]);
        throw std::runtime_error("cannot start " + Exe + ": " + std::strerror(Err));
    }
    FState->Pid = Pid;
    TState* S = FState.get();
    S->OutReader =
        std::thread([S, Fd = OutPipe[0]] { ReadAll(Fd, S->Out, S->Lock, S->ReaderEnded, S->ReadersDone); });
    S->ErrReader =
        std::thread([S, Fd = ErrPipe[0]] { ReadAll(Fd, S->Err, S->Lock, S->ReaderEnded, S->ReadersDone); });
}

TProgram::~TProgram() {
    if (!WaitExit(0)) {
        kill(FState->Pid, SIGKILL);
        WaitExit(10000);
    }
    if (FState->OutReader.joinable()) FState->OutReader.join();
    if (FState->ErrReader.joinable()) FState->ErrReader.join();
}

pid_t TProgram::Pid() const {
    return FState->Pid;
}

void TProgram::Signal(int Sig) {
    if (!FState->Exit) kill(FState->Pid, Sig);
}

std::optional<int> TProgram::WaitExit(int TimeoutMs) {
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!FState->Exit) {
        int Status = 0;
        pid_t R = waitpid(FState->Pid, &Status, WNOHANG);
        if (R == FState->Pid) {
            FState->Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
            // Collect what it wrote last (unless a process it left behind
            // still holds the pipes open).
            std::unique_lock<std::mutex> L(FState->Lock);
            FState->ReaderEnded.wait_for(L, std::chrono::seconds(2),
                                         [&] { return FState->ReadersDone == 2; });
            break;
        }
        if (R < 0 && errno != EINTR) {
            FState->Exit = -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= Deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return FState->Exit;
}

bool TProgram::Running() {
    return !WaitExit(0);
}

std::string TProgram::Stdout() const {
    std::lock_guard<std::mutex> L(FState->Lock);
    return FState->Out;
}

std::string TProgram::Stderr() const {
    std::lock_guard<std::mutex> L(FState->Lock);
    return FState->Err;
}

bool TProgram::WaitForStdout(const std::string& Needle, int TimeoutMs) const {
    return WaitUntil([&] { return Stdout().find(Needle) != std::string::npos; }, TimeoutMs);
}

bool TProgram::WaitForStderr(const std::string& Needle, int TimeoutMs) const {
    return WaitUntil([&] { return Stderr().find(Needle) != std::string::npos; }, TimeoutMs);
}

bool WaitUntil(const std::function<bool()>& Cond, int TimeoutMs) {
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        if (Cond()) return true;
        if (std::chrono::steady_clock::now() >= Deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
