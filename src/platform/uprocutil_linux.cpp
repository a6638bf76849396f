// Audio helper containment on Linux: the audio job is a set of process ids
// (each with its start time, so that an id reused by an unrelated process is
// never taken for a member); the sweeps read /proc.
//
// A process is pinned with a pidfd before it is checked for the last time and
// signalled through that pidfd, so an id that changed hands in between is not
// hit. Children of a TChildProcess are killed through their handle.
#include "platform/uprocutil.h"

#include "base/utext.h"
#include "platform/uaudiojob.h"
#include "platform/uclock.h"
#include "platform/upaths.h"
#include "platform/upidfd_linux.h"
#include "platform/uprocess.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int KillWaitMs = 800;

// ----------------------------------------------------------------- /proc view

struct TProcStat {
    pid_t Parent = 0;
    char State = '?';
    uint64_t StartTime = 0; // clock ticks after boot
};

bool ReadProcStat(pid_t Pid, TProcStat& Out) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(Pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // "pid (name) S ppid ...": the name may hold blanks and ')', so fields are
    // counted from the last ')'.
    char* p = strrchr(buf, ')');
    if (!p) return false;
    std::vector<const char*> fields; // fields[0] is the state (field 3)
    char* save = nullptr;
    for (char* tok = strtok_r(p + 1, " ", &save); tok; tok = strtok_r(nullptr, " ", &save))
        fields.push_back(tok);
    if (fields.size() < 20) return false;
    Out.State = fields[0][0];
    Out.Parent = static_cast<pid_t>(atoi(fields[1]));
    Out.StartTime = strtoull(fields[19], nullptr, 10); // field 22
    return true;
}

bool IsDead(const TProcStat& S) {
    return S.State == 'Z' || S.State == 'X';
}

// The full path of the process's executable; empty when it cannot be read.
std::string ProcExePath(pid_t Pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(Pid));
    std::string target(4096, '\0');
    ssize_t n = readlink(path, target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return {};
    target.resize(static_cast<size_t>(n));
    // An executable replaced or removed while it runs still names its folder.
    const std::string deleted = " (deleted)";
    if (target.size() > deleted.size() &&
        target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
        target.resize(target.size() - deleted.size());
    return target;
}

// True when Pid names a process (the leader of its thread group), not one of
// its other threads.
bool IsProcessId(pid_t Pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(Pid));
    FILE* f = fopen(path, "re");
    if (!f) return false;
    long tgid = -1;
    char line[256];
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "Tgid: %ld", &tgid) == 1) break;
    fclose(f);
    return tgid == Pid;
}

std::vector<pid_t> ListPids() {
    std::vector<pid_t> pids;
    DIR* d = opendir("/proc");
    if (!d) return pids;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long v = strtol(e->d_name, &end, 10);
        if (end && *end == '\0' && v > 0) pids.push_back(static_cast<pid_t>(v));
    }
    closedir(d);
    return pids;
}

// ------------------------------------------------------------------ killing

bool SendKill(pid_t Pid, int PidFd) {
#ifdef SYS_pidfd_send_signal
    if (PidFd >= 0) return syscall(SYS_pidfd_send_signal, PidFd, SIGKILL, nullptr, 0) == 0;
#endif
    return kill(Pid, SIGKILL) == 0;
}

// Kills a process that no TChildProcess owns and waits at most KillWaitMs for
// it to end; a child of the program is reaped.
void KillAndWait(pid_t Pid, int PidFd) {
    TProcStat st;
    const bool child = ReadProcStat(Pid, st) && st.Parent == getpid();
    if (!SendKill(Pid, PidFd)) return;
    const uint64_t deadline = TickMs() + KillWaitMs;
    for (;;) {
        if (child) {
            int status = 0;
            pid_t r = waitpid(Pid, &status, WNOHANG);
            if (r == Pid || (r < 0 && errno != EINTR)) return;
        } else if (PidFd >= 0) {
            pollfd p{PidFd, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) return;
        } else if (!ReadProcStat(Pid, st) || IsDead(st)) {
            return;
        }
        const uint64_t now = TickMs();
        if (now >= deadline) return;
        const int left = static_cast<int>(deadline - now);
        WaitOnPidFd(PidFd, std::min(left, 50));
    }
}

// Kills Pid when Ours(Pid) holds once the process is pinned: a child of a
// TChildProcess through its handle, any other process through a pidfd.
void KillIfOurs(pid_t Pid, const std::function<bool(pid_t)>& Ours) {
    if (Pid <= 0 || Pid == getpid()) return;
    if (KillOwnedChild(Pid, KillWaitMs)) return;
    // A thread id is no process id: kill() would hit the thread's whole
    // process, which may be this program.
    if (!IsProcessId(Pid)) return;
    int fd = OpenPidFd(Pid);
    if (fd < 0 && (errno == ESRCH || errno == EINVAL || errno == ENOENT)) return; // gone, or not a process
    if (Ours(Pid)) KillAndWait(Pid, fd);
    if (fd >= 0) close(fd);
}

bool IsChildHelper(pid_t Pid) {
    TProcStat st;
    return ReadProcStat(Pid, st) && st.Parent == getpid() && !IsDead(st) &&
           IsAudioHelperName(FileNamePart(ProcExePath(Pid)));
}

// ---------------------------------------------------------------- members

struct TMember {
    pid_t Pid;
    uint64_t StartTime;
};

bool SameProcess(const TMember& M) {
    TProcStat st;
    return ReadProcStat(M.Pid, st) && st.StartTime == M.StartTime && !IsDead(st);
}

// Adds Pid (when it runs) to Members, dropping the members that have ended.
void AddMember(std::vector<TMember>& Members, pid_t Pid) {
    std::erase_if(Members, [](const TMember& M) { return !SameProcess(M); });
    TProcStat st;
    if (Pid <= 0 || !ReadProcStat(Pid, st) || IsDead(st)) return;
    const bool member = std::any_of(Members.begin(), Members.end(), [&](const TMember& M) {
        return M.Pid == Pid && M.StartTime == st.StartTime;
    });
    if (!member) Members.push_back({Pid, st.StartTime});
}

void KillMembers(const std::vector<TMember>& Members) {
    for (const TMember& m : Members)
        KillIfOurs(m.Pid, [&](pid_t) { return SameProcess(m); });
}

// ---------------------------------------------------------------- audio job

struct TAudioJob {
    std::mutex M;
    bool Exists = false;
    std::vector<TMember> Members;
};

TAudioJob& GAudioJob() {
    static TAudioJob* J = new TAudioJob; // never destroyed: used at exit
    return *J;
}

// Created with the program; ended with it. (Helpers die with the program in any
// case; this also sweeps leftovers when it exits normally.)
struct TAudioJobModule {
    TAudioJobModule() { EnsureAudioJob(); }
    ~TAudioJobModule() { ShutdownAudioJob(); }
} GAudioJobModule;

} // namespace

void EnsureAudioJob() {
    TAudioJob& job = GAudioJob();
    std::lock_guard<std::mutex> L(job.M);
    job.Exists = true;
}

void AssignPidToAudioJob(pid_t Pid) {
    if (Pid <= 0) return;
    TAudioJob& job = GAudioJob();
    std::lock_guard<std::mutex> L(job.M);
    job.Exists = true;
    AddMember(job.Members, Pid);
}

void LeaveAudioJob(pid_t Pid) {
    TAudioJob& job = GAudioJob();
    std::lock_guard<std::mutex> L(job.M);
    std::erase_if(job.Members, [&](const TMember& M) { return M.Pid == Pid; });
}

void ForceKillPid(pid_t Pid) {
    KillIfOurs(Pid, [](pid_t) { return true; });
}

void KillChildAudioProcesses() {
    for (pid_t pid : ListPids())
        if (IsChildHelper(pid)) KillIfOurs(pid, IsChildHelper);
}

void KillAllOurAudioHelpers() {
    KillChildAudioProcesses();
    const std::string ownDir = ExeFolder();
    const pid_t self = getpid();
    auto ours = [&](pid_t Pid) {
        if (Pid == self) return false;
        TProcStat st;
        if (!ReadProcStat(Pid, st) || IsDead(st)) return false;
        const std::string exe = ProcExePath(Pid);
        if (!IsAudioHelperName(FileNamePart(exe))) return false;
        return st.Parent == self || FolderPart(exe) == ownDir;
    };
    for (pid_t pid : ListPids())
        if (ours(pid)) KillIfOurs(pid, ours);
}

void ShutdownAudioJob() {
    std::vector<TMember> members;
    {
        TAudioJob& job = GAudioJob();
        std::lock_guard<std::mutex> L(job.M);
        if (job.Exists) members.swap(job.Members);
        job.Exists = false;
    }
    KillMembers(members);
    KillAllOurAudioHelpers();
}

// ---------------------------------------------------------------- helper groups

struct TAudioHelperGroup::TImpl {
    std::mutex M;
    std::vector<TMember> Members;
};

TAudioHelperGroup::TAudioHelperGroup() : F(std::make_unique<TImpl>()) {}
TAudioHelperGroup::~TAudioHelperGroup() = default;

void TAudioHelperGroup::Add(pid_t Pid) {
    std::lock_guard<std::mutex> L(F->M);
    AddMember(F->Members, Pid);
}

void TAudioHelperGroup::KillAll() {
    std::vector<TMember> members;
    {
        std::lock_guard<std::mutex> L(F->M);
        members.swap(F->Members);
    }
    KillMembers(members);
}

size_t TAudioHelperGroup::Count() {
    std::lock_guard<std::mutex> L(F->M);
    std::erase_if(F->Members, [](const TMember& M) { return !SameProcess(M); });
    return F->Members.size();
}
