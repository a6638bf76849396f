#include "support/spawn.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

std::string FindInPath(const std::string& Name) {
    if (Name.find('/') != std::string::npos) return access(Name.c_str(), X_OK) == 0 ? Name : "";
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t pos = 0;
    while (pos <= dirs.size()) {
        size_t colon = dirs.find(':', pos);
        if (colon == std::string::npos) colon = dirs.size();
        std::string dir = dirs.substr(pos, colon - pos);
        if (dir.empty()) dir = ".";
        std::string full = dir + "/" + Name;
        if (access(full.c_str(), X_OK) == 0) return full;
        pos = colon + 1;
    }
    return "";
}

TTestProcess::~TTestProcess() {
    Kill();
}

void TTestProcess::Start(const std::vector<std::string>& Argv, const std::string& OutputFile) {
    if (FPid > 0) throw std::runtime_error("TTestProcess: already started");
    if (Argv.empty()) throw std::runtime_error("TTestProcess: no program");
    std::string exe = FindInPath(Argv[0]);
    if (exe.empty()) throw std::runtime_error("program not found: " + Argv[0]);

    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> argv;
    for (const std::string& a : Argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out = OutputFile.empty() ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                                 : open(OutputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) {
        if (out >= 0) close(out);
        if (in >= 0) close(in);
        throw std::runtime_error("cannot open output file " + OutputFile);
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        setpgid(0, 0);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    int err = errno;
    close(out);
    close(in);
    if (pid < 0) throw std::runtime_error("fork failed: " + std::to_string(err));
    FPid = pid;
    FExitCode = -1;
}

bool TTestProcess::Running() {
    if (FPid <= 0) return false;
    int status = 0;
    pid_t r = waitpid(FPid, &status, WNOHANG);
    if (r == 0) return true;
    if (r == FPid) FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FPid = 0;
    return false;
}

bool TTestProcess::Wait(int TimeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (Running()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void TTestProcess::Kill() {
    if (FPid <= 0) return;
    kill(FPid, SIGKILL);
    int status = 0;
    while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FPid = 0;
}
