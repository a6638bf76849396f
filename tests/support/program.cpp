#include "support/program.h"

#include "support/spawn.h"

#include <chrono>
#include <stdexcept>
#include <thread>

struct TProgram::TState {
    TTestProcess Process;
};

TProgram::TProgram(const std::string& Exe, const std::vector<std::string>& Args,
                   const std::vector<std::string>& Env)
    : FState(std::make_unique<TState>()) {
    std::vector<std::string> Argv{Exe};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    FState->Process.StartCaptured(Argv, Env);
}

TProgram::~TProgram() = default;

pid_t TProgram::Pid() const {
    return FState->Process.Pid();
}

void TProgram::Signal(int Sig) {
    FState->Process.Signal(Sig);
}

std::optional<int> TProgram::WaitExit(int TimeoutMs) {
    if (!FState->Process.Wait(TimeoutMs)) return std::nullopt;
    return FState->Process.ExitCode();
}

bool TProgram::Running() {
    return FState->Process.Running();
}

std::string TProgram::Stdout() const {
    return FState->Process.Stdout();
}

std::string TProgram::Stderr() const {
    return FState->Process.Stderr();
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
