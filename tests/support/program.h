// Test helpers: run a program as a child process and capture what it writes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// A child program with standard output and standard error captured in memory
// (standard input is /dev/null), started as every child of the tests is
// (TTestProcess). The destructor kills (SIGKILL) and reaps it if it still runs.
class TProgram {
  public:
    // Extra environment entries "NAME=value" are added to (or replace) the
    // test's own environment. Throws std::runtime_error when it cannot start.
    TProgram(const std::string& Exe, const std::vector<std::string>& Args,
             const std::vector<std::string>& Env = {});
    ~TProgram();
    TProgram(const TProgram&) = delete;
    TProgram& operator=(const TProgram&) = delete;

    pid_t Pid() const;
    void Signal(int Sig);
    // The exit status once it has ended (128 + signal number when a signal
    // ended it); nullopt when it still runs after TimeoutMs.
    std::optional<int> WaitExit(int TimeoutMs);
    bool Running();

    std::string Stdout() const;
    std::string Stderr() const;
    // Waits until standard output (or error) contains Needle; false after TimeoutMs.
    bool WaitForStdout(const std::string& Needle, int TimeoutMs) const;
    bool WaitForStderr(const std::string& Needle, int TimeoutMs) const;

  private:
    struct TState;
    std::unique_ptr<TState> FState;
};

// Polls Cond every 10 ms until it holds; false after TimeoutMs.
bool WaitUntil(const std::function<bool()>& Cond, int TimeoutMs);

// How the stream keeps time (pauses in a listener's data, drift against the
// wall clock) is measured by the benchmarks. Tests check it only where a miss
// is the program's: in the optimised build (under the sanitizers every step
// of the program runs several times slower), and with limits that leave room
// for a busy machine. What is heard, its order, the one connection and the
// state are checked in every build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool CTimingChecked = false;
#else
inline constexpr bool CTimingChecked = true;
#endif
// The longest pause in a listener's data, and the largest drift of the
// audio received from the wall clock, that a test lets pass.
inline constexpr double CMaxListenerGapSec = 1.0;
inline constexpr double CMaxDriftSec = 1.0;
// "At once" for an answer that must not wait behind something slow (a
// handshake that hangs for 8 s or more), on a busy machine.
inline constexpr uint64_t CAtOnceMs = 4000;
