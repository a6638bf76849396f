// Test helpers around processes: looking at them, waiting for them to go,
// running a tool to the end, and the helper programs built for the tests.
#pragma once

#include "platform/uprocess.h"

#include <string>
#include <sys/types.h>
#include <vector>

// The path of a program built from tests/programs/<Name>.cpp.
std::string TestProgram(const std::string& Name);

// The ids of every process on the machine, as /proc lists them.
std::vector<pid_t> AllPids();
// Exists and has not ended (a zombie has ended).
bool ProcessAlive(pid_t Pid);
// The full path of its executable; empty when unknown.
std::string ProcessExe(pid_t Pid);
// The parent's id; 0 when unknown.
pid_t ProcessParent(pid_t Pid);
// Running children of Parent whose executable's file name is Name ("ffplay"),
// or all of them when Name is empty.
std::vector<pid_t> ChildrenRunning(pid_t Parent, const std::string& Name);
// Children of Parent that have ended and wait to be reaped.
std::vector<pid_t> ZombieChildren(pid_t Parent);
// Waits up to TimeoutMs until Pid no longer runs, reaping it when it is a child
// of the test that no handle owns; true when it is gone.
bool WaitProcessGone(pid_t Pid, int TimeoutMs);

// Copies an executable file and keeps it executable.
void CopyExecutable(const std::string& From, const std::string& To);

// Reads P's standard output line by line until a line equals LastLine (which is
// not returned) or TimeoutMs passes; Found tells which happened.
std::vector<std::string> ReadLinesUntil(TChildProcess& P, const std::string& LastLine, int TimeoutMs,
                                        bool* Found = nullptr);

// Runs Exe to its end (killing it after TimeoutMs) with standard output and
// error merged into Output; returns the exit code, or -1 when it did not start
// or was killed for taking too long.
int RunToEnd(const std::string& Exe, const std::vector<std::string>& Args, std::string* Output = nullptr,
             int TimeoutMs = 20000, const std::vector<std::string>& Env = {});

// Sets (or with Unset, removes) an environment variable of the test process for
// its lifetime, so that children inherit it; the old value comes back afterwards.
class TScopedEnv {
  public:
    TScopedEnv(std::string Name, const std::string& Value, bool Unset = false);
    ~TScopedEnv();
    TScopedEnv(const TScopedEnv&) = delete;
    TScopedEnv& operator=(const TScopedEnv&) = delete;

  private:
    std::string FName, FOld;
    bool FHadOld = false;
};
