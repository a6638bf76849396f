// Test helper: a child program started from an argument vector (no shell), its
// standard output and error going to a file, killed and reaped on destruction.
//
// The child gets a parent-death signal (SIGKILL) so that it does not outlive a
// crashed test. That signal follows the thread that started the child: a child
// started on a helper thread must end (or be killed) before that thread does.
#pragma once

#include <string>
#include <sys/types.h>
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

    pid_t Pid() const { return FPid; }
    // Still running; reaps the child once it has ended.
    bool Running();
    // Waits up to TimeoutMs for the child to end on its own; true when it has.
    bool Wait(int TimeoutMs);
    // Exit code once ended (128 + signal when killed by a signal), -1 before.
    int ExitCode() const { return FExitCode; }
    // SIGKILL and reap; safe when nothing runs.
    void Kill();

  private:
    pid_t FPid = 0;
    int FExitCode = -1;
};

// Full path of an executable found in PATH (or the name itself when it holds a '/').
// Empty when not found.
std::string FindInPath(const std::string& Name);
