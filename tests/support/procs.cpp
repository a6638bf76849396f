#include "support/procs.h"

#include "platform/uclock.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

std::string TestProgram(const std::string& Name) {
    return std::string(RIDIZIDAZE_TEST_PROGRAMS_DIR) + Name;
}

namespace {
// The fields of /proc/PID/stat after the command name: state, parent, ...
std::string StatFields(pid_t Pid) {
    std::ifstream f("/proc/" + std::to_string(Pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = s.rfind(')');
    if (close == std::string::npos || close + 2 >= s.size()) return {};
    return s.substr(close + 2);
}

char ProcessState(pid_t Pid) {
    std::string f = StatFields(Pid);
    return f.empty() ? 0 : f[0];
}
} // namespace

pid_t ProcessParent(pid_t Pid) {
    std::string f = StatFields(Pid);
    return f.size() > 2 ? static_cast<pid_t>(std::atol(f.c_str() + 2)) : 0;
}

std::vector<pid_t> AllPids() {
    std::vector<pid_t> Out;
    std::error_code Ec;
    for (const auto& E : fs::directory_iterator("/proc", Ec)) {
        const std::string Name = E.path().filename().string();
        if (Name.empty() || Name.find_first_not_of("0123456789") != std::string::npos) continue;
        Out.push_back(static_cast<pid_t>(std::atol(Name.c_str())));
    }
    return Out;
}

std::vector<pid_t> ZombieChildren(pid_t Parent) {
    std::vector<pid_t> out;
    for (const pid_t pid : AllPids())
        if (ProcessState(pid) == 'Z' && ProcessParent(pid) == Parent) out.push_back(pid);
    return out;
}

bool ProcessAlive(pid_t Pid) {
    char st = ProcessState(Pid);
    return st != 0 && st != 'Z' && st != 'X';
}

std::string ProcessExe(pid_t Pid) {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/" + std::to_string(Pid) + "/exe", ec);
    return ec ? std::string() : p.string();
}

bool WaitProcessGone(pid_t Pid, int TimeoutMs) {
    const uint64_t deadline = TickMs() + static_cast<uint64_t>(TimeoutMs);
    for (;;) {
        int status = 0;
        if (waitpid(Pid, &status, WNOHANG) == Pid || !ProcessAlive(Pid)) return true;
        if (TickMs() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void CopyExecutable(const std::string& From, const std::string& To) {
    fs::copy_file(From, To, fs::copy_options::overwrite_existing);
    fs::permissions(To, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

std::vector<std::string> ReadLinesUntil(TChildProcess& P, const std::string& LastLine, int TimeoutMs,
                                        bool* Found) {
    std::vector<std::string> lines;
    std::string pending;
    const uint64_t deadline = TickMs() + static_cast<uint64_t>(TimeoutMs);
    if (Found) *Found = false;
    while (TickMs() < deadline) {
        char buf[512];
        long n = P.ReadSome(TPipe::Stdout, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            P.WaitReadable(TPipe::Stdout, 50);
            continue;
        }
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line == LastLine) {
                if (Found) *Found = true;
                return lines;
            }
            lines.push_back(line);
        }
    }
    return lines;
}

int RunToEnd(const std::string& Exe, const std::vector<std::string>& Args, std::string* Output, int TimeoutMs,
             const std::vector<std::string>& Env) {
    TProcessOptions opt;
    opt.Out = TStdio::Pipe;
    opt.Err = TStdio::MergeIntoStdout;
    opt.Env = Env;
    std::string err;
    TChildProcess p = TChildProcess::Start(Exe, Args, opt, &err);
    if (Output) *Output = err;
    if (!p.Valid()) return -1;
    const uint64_t deadline = TickMs() + static_cast<uint64_t>(TimeoutMs);
    char buf[4096];
    for (;;) {
        long n = p.ReadSome(TPipe::Stdout, buf, sizeof buf);
        if (n > 0) {
            if (Output) Output->append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (TickMs() >= deadline) {
            p.Kill();
            return -1;
        } else {
            p.WaitReadable(TPipe::Stdout, 50);
        }
    }
    const uint64_t now = TickMs();
    if (!p.WaitExit(now < deadline ? static_cast<int>(deadline - now) : 0)) {
        p.Kill();
        return -1;
    }
    return p.ExitCode().value_or(-1);
}

TScopedEnv::TScopedEnv(std::string Name, const std::string& Value, bool Unset) : FName(std::move(Name)) {
    if (const char* old = std::getenv(FName.c_str())) {
        FHadOld = true;
        FOld = old;
    }
    if (Unset)
        unsetenv(FName.c_str());
    else
        setenv(FName.c_str(), Value.c_str(), 1);
}

TScopedEnv::~TScopedEnv() {
    if (FHadOld)
        setenv(FName.c_str(), FOld.c_str(), 1);
    else
        unsetenv(FName.c_str());
}

std::vector<pid_t> ChildrenRunning(pid_t Parent, const std::string& Name) {
    std::vector<pid_t> Out;
    for (const pid_t Pid : AllPids())
        if (ProcessParent(Pid) == Parent && ProcessAlive(Pid) &&
            (Name.empty() || std::filesystem::path(ProcessExe(Pid)).filename() == Name))
            Out.push_back(Pid);
    return Out;
}
