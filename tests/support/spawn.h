// Test helper: the one way the tests start a child program of their own (a
// server, a listener, the program itself). It is the program's own process
// handle (TChildProcess) with the child's output collected: appended to a
// file, or kept in memory. The child is killed and reaped on destruction.
//
// Like every helper of the program the child gets a parent-death signal
// (SIGKILL), so a crashed test leaves nothing running. It stays out of the
// program's audio job: a test that quits a host (which ends the audio job)
// keeps its servers and listeners.
#pragma once

#include "platform/uprocess.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

class TTestProcess {
  public:
    TTestProcess() = default;
    ~TTestProcess();
    TTestProcess(const TTestProcess&) = delete;
    TTestProcess& operator=(const TTestProcess&) = delete;

    // Starts Argv[0] (a path, or a name looked up in PATH). Standard output and
    // error are appended to OutputFile (discarded when empty); standard input
    // is /dev/null. Throws std::runtime_error when the program cannot be found
    // or started.
    void Start(const std::vector<std::string>& Argv, const std::string& OutputFile = "");
    // As Start, with standard output and error kept apart in memory (Stdout(),
    // Stderr()) and Env ("NAME=value") added to the test's own environment.
    void StartCaptured(const std::vector<std::string>& Argv, const std::vector<std::string>& Env = {});

    pid_t Pid() const { return FChild.Pid(); }
    // Still running; reaps the child once it has ended.
    bool Running();
    // Waits up to TimeoutMs for the child to end on its own; true when it has.
    // Once it has, what it wrote last has been collected (unless a process it
    // left behind still holds its output open).
    bool Wait(int TimeoutMs);
    // Exit code once ended (128 + signal when killed by a signal), -1 before.
    int ExitCode();
    // Sends Sig while the child runs.
    void Signal(int Sig);
    // SIGKILL and reap; safe when nothing runs.
    void Kill();

    // What a captured child wrote so far.
    std::string Stdout() const;
    std::string Stderr() const;

  private:
    void Launch(const std::vector<std::string>& Argv, const TProcessOptions& Options, int OutputFd);
    void Collect(std::stop_token Stop);
    // Waits (up to TimeoutMs) until the collector has seen the end of the output.
    void WaitCollected(int TimeoutMs);
    void EndCollector();

    TChildProcess FChild;
    int FOutputFd = -1; // the output file when there is one
    mutable std::mutex FLock;
    std::condition_variable FCollected;
    bool FOutputEnded = false;
    std::string FOut, FErr;
    std::jthread FCollector;
};

// Full path of an executable found in PATH (or the name itself when it holds a '/').
// Empty when not found.
std::string FindInPath(const std::string& Name);
