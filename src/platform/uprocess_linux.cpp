// Child processes on Linux.
//
// Every fork happens on one spawner thread that lives as long as the program:
// the parent-death signal set in the child (SIGKILL) fires when the thread that
// forked it ends, so forking from a short-lived request thread would kill the
// helper with that thread. The spawner also reaps children whose handle gave
// up waiting for them (a child stuck in the kernel after SIGKILL).
//
// Every live child is kept in a registry, so that a kill by process id from
// elsewhere in the program (ForceKillPid, the sweeps) goes through the owning
// handle: the child is reaped once, by its owner, and its id is never signalled
// after it was reaped and could have been reused.
#include "platform/uprocess.h"

#include "platform/uclock.h"
#include "platform/upaths.h"
#include "platform/upidfd_linux.h"
#include "platform/uprocutil.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

// ---------------------------------------------------------------- small helpers

void CloseFd(int& Fd) {
    if (Fd >= 0) close(Fd);
    Fd = -1;
}

std::string ErrText(int Err) {
    return std::strerror(Err);
}

// Moves a descriptor the child will dup2 onto 0..2 out of that range, so that
// one dup2 cannot overwrite another's source (happens when the program runs
// with a standard stream closed).
bool LiftAboveStdio(int& Fd) {
    if (Fd < 0 || Fd > 2) return true;
    int n = fcntl(Fd, F_DUPFD_CLOEXEC, 3);
    if (n < 0) return false;
    close(Fd);
    Fd = n;
    return true;
}

// --------------------------------------------------------------- child record

struct TChildCore {
    std::mutex M; // Pid, Reaped, Status
    pid_t Pid = 0;
    int PidFd = -1;
    bool Reaped = false;
    bool Orphaned = false; // its handle is gone; the spawner reaps it
    int Status = 0;
    bool StatusKnown = false;

    int OutFd = -1; // read ends, open until the handle is destroyed
    int ErrFd = -1;
    std::mutex InLock; // InFd may be closed while another thread writes
    int InFd = -1;

    ~TChildCore() {
        CloseFd(PidFd);
        CloseFd(OutFd);
        CloseFd(ErrFd);
        CloseFd(InFd);
    }

    // With M held: reaps the child if it has ended; true when it is gone.
    bool TryReapLocked() {
        if (Reaped || Pid <= 0) return true;
        int st = 0;
        pid_t r;
        do {
            r = waitpid(Pid, &st, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == Pid) {
            Reaped = true;
            Status = st;
            StatusKnown = true;
        } else if (r < 0) {
            // Someone else reaped it (should not happen: every kill by id goes
            // through the registry). Its status is lost.
            Reaped = true;
        }
        return Reaped;
    }

    bool TryReap() {
        std::lock_guard<std::mutex> L(M);
        return TryReapLocked();
    }

    void SendKill() {
        std::lock_guard<std::mutex> L(M);
        if (!TryReapLocked()) kill(Pid, SIGKILL);
    }

    // Waits up to TimeoutMs (negative: without limit) for the child to end and reaps it.
    bool WaitReaped(int TimeoutMs) {
        const int64_t deadline = static_cast<int64_t>(TickMs()) + TimeoutMs;
        for (;;) {
            if (TryReap()) return true;
            int left = TimeoutMs < 0 ? 50 : static_cast<int>(deadline - static_cast<int64_t>(TickMs()));
            if (left <= 0) return false;
            WaitOnPidFd(PidFd, std::min(left, 50));
        }
    }

    int FdFor(TPipe Which) const { return Which == TPipe::Stdout ? OutFd : ErrFd; }
};

// ------------------------------------------------------------------- registry

// Live children (and orphans not yet reaped). Lock order: registry, then a
// child's M; nothing holding a child's M takes the registry lock.
struct TRegistry {
    std::mutex M;
    std::vector<std::shared_ptr<TChildCore>> Children;

    void Remove(const std::shared_ptr<TChildCore>& C) {
        std::lock_guard<std::mutex> L(M);
        Children.erase(std::remove(Children.begin(), Children.end(), C), Children.end());
    }

    // Reaps orphans that have ended; true while some remain.
    bool ReapOrphans() {
        std::lock_guard<std::mutex> L(M);
        bool left = false;
        for (auto it = Children.begin(); it != Children.end();) {
            std::lock_guard<std::mutex> LC((*it)->M);
            if ((*it)->Orphaned && (*it)->TryReapLocked()) {
                it = Children.erase(it);
            } else {
                left = left || (*it)->Orphaned;
                ++it;
            }
        }
        return left;
    }
};

TRegistry& Registry() {
    static TRegistry* R = new TRegistry; // never destroyed: used until the very end
    return *R;
}

// --------------------------------------------------------------------- spawner

// Everything the child needs, prepared before the fork (only async-signal-safe
// calls are allowed between fork and exec).
struct TLaunch {
    std::string Path; // absolute path of the executable
    std::vector<std::string> ArgStore, EnvStore;
    std::vector<char*> Argv, Envp;
    std::string WorkDir;
    int StdinSrc = -1, StdoutSrc = -1, StderrSrc = -1; // -1: inherit
    bool MergeErr = false;
    int ReportFd = -1; // write end of the exec-failure pipe
    int MaxFd = 1024;
    pid_t ParentPid = 0;
};

// What the child writes to the report pipe when it cannot exec.
struct TLaunchFailure {
    int Stage; // 0 exec, 1 working folder, 2 standard streams, 3 fork (detached starts)
    int Err;
};

[[noreturn]] void ChildFail(int ReportFd, int Stage) {
    TLaunchFailure f{Stage, errno};
    ssize_t w = write(ReportFd, &f, sizeof f);
    (void)w;
    _exit(127);
}

void CloseFrom(unsigned First, unsigned Last, int MaxFd) {
    if (First > Last) return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, First, Last, 0) == 0) return;
#endif
    for (long fd = First; fd <= static_cast<long>(Last) && fd < MaxFd; ++fd)
        close(static_cast<int>(fd));
}

// In a child after fork: no controlling terminal (keystrokes and terminal
// signals are not the helper's), and default signal handling, since the
// program may ignore or block some (SIGPIPE).
void LeaveProgramSession() {
    setsid();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s = 1; s < NSIG; ++s)
        sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Runs in the child between fork and exec.
[[noreturn]] void ChildMain(const TLaunch& L) {
    // Die with the program. The signal is tied to the forking thread, which is
    // the spawner and lives as long as the program; if the program is already
    // gone, the signal was missed, so leave now.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != L.ParentPid) _exit(127);

    LeaveProgramSession();

    if (L.StdinSrc >= 0 && dup2(L.StdinSrc, 0) < 0) ChildFail(L.ReportFd, 2);
    if (L.StdoutSrc >= 0 && dup2(L.StdoutSrc, 1) < 0) ChildFail(L.ReportFd, 2);
    if (L.MergeErr) {
        if (dup2(1, 2) < 0) ChildFail(L.ReportFd, 2);
    } else if (L.StderrSrc >= 0 && dup2(L.StderrSrc, 2) < 0) {
        ChildFail(L.ReportFd, 2);
    }
    // Nothing but the three standard streams (and the report pipe, which is
    // close-on-exec) reaches the helper.
    const unsigned rep = static_cast<unsigned>(L.ReportFd);
    CloseFrom(3, rep - 1, L.MaxFd);
    CloseFrom(rep + 1, ~0U, L.MaxFd);

    if (!L.WorkDir.empty() && chdir(L.WorkDir.c_str()) != 0) ChildFail(L.ReportFd, 1);
    execve(L.Path.c_str(), L.Argv.data(), L.Envp.data());
    ChildFail(L.ReportFd, 0);
}

struct TSpawnJob {
    const TLaunch* Launch = nullptr;
    std::shared_ptr<TChildCore> Core;
    bool Done = false;
    int Err = 0; // errno of a failed fork
};

class TSpawner {
  public:
    // Forks on the spawner thread; registers the child before anyone can see it.
    void Run(TSpawnJob& Job) {
        std::unique_lock<std::mutex> L(FLock);
        EnsureThread();
        FQueue.push_back(&Job);
        FWake.notify_all();
        FDone.wait(L, [&] { return Job.Done; });
    }

    // Asks the spawner to look after an orphan (its registry entry is already marked).
    void Poke() {
        std::lock_guard<std::mutex> L(FLock);
        EnsureThread();
        FOrphans = true;
        FWake.notify_all();
    }

  private:
    void EnsureThread() {
        if (FStarted) return;
        FStarted = true;
        std::thread([this] { Loop(); }).detach();
    }

    void Loop() {
        // Signals are for the program's other threads.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock<std::mutex> L(FLock);
        for (;;) {
            if (FQueue.empty()) {
                if (FOrphans)
                    FWake.wait_for(L, std::chrono::milliseconds(250));
                else
                    FWake.wait(L);
            }
            while (!FQueue.empty()) {
                TSpawnJob* job = FQueue.front();
                FQueue.pop_front();
                Fork(*job);
                job->Done = true;
            }
            FDone.notify_all();
            if (FOrphans) {
                FOrphans = false; // a Poke while we reap sets it again
                L.unlock();
                bool left = Registry().ReapOrphans();
                L.lock();
                if (left) FOrphans = true;
            }
        }
    }

    static void Fork(TSpawnJob& Job) {
        TRegistry& reg = Registry();
        std::lock_guard<std::mutex> RL(reg.M);
        pid_t pid = fork();
        if (pid == 0) ChildMain(*Job.Launch);
        if (pid < 0) {
            Job.Err = errno;
            return;
        }
        Job.Core->Pid = pid;
        Job.Core->PidFd = OpenPidFd(pid);
        if (Job.Core->PidFd >= 0) fcntl(Job.Core->PidFd, F_SETFD, FD_CLOEXEC);
        reg.Children.push_back(Job.Core);
    }

    std::mutex FLock;
    std::condition_variable FWake, FDone;
    std::deque<TSpawnJob*> FQueue;
    bool FStarted = false;
    bool FOrphans = false;
};

TSpawner& Spawner() {
    static TSpawner* S = new TSpawner; // never destroyed: its thread runs until exit
    return *S;
}

// ------------------------------------------------------------ launch building

bool IsExecutableFile(const std::string& P) {
    struct stat st {};
    return stat(P.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(P.c_str(), X_OK) == 0;
}

// A path as given (made absolute), or a bare name searched in PATH.
std::string ResolveExecutable(const std::string& Exe) {
    if (Exe.empty()) return {};
    if (Exe.find('/') != std::string::npos) {
        std::string p = Exe;
        if (p[0] != '/') {
            char cwd[PATH_MAX];
            if (getcwd(cwd, sizeof cwd)) p = std::string(cwd) + "/" + p;
        }
        return IsExecutableFile(p) ? p : std::string();
    }
    const char* env = std::getenv("PATH");
    for (const std::string& dir : SearchPathFolders(env && *env ? env : "/usr/local/bin:/usr/bin:/bin")) {
        std::string p = WithSlash(dir) + Exe;
        if (IsExecutableFile(p)) return p;
    }
    return {};
}

std::vector<std::string> BuildEnvironment(const std::vector<std::string>& Extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        env.emplace_back(*e);
    for (const std::string& x : Extra) {
        size_t eq = x.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        const std::string key = x.substr(0, eq + 1);
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& v) { return v.compare(0, key.size(), key) == 0; }),
                  env.end());
        env.push_back(x);
    }
    return env;
}

std::vector<char*> PointersTo(std::vector<std::string>& Strings) {
    std::vector<char*> v;
    v.reserve(Strings.size() + 1);
    for (std::string& s : Strings)
        v.push_back(s.data());
    v.push_back(nullptr);
    return v;
}

// The executable, arguments, environment and descriptor limit of a start;
// false when Exe cannot be found.
bool PrepareLaunch(TLaunch& L, const std::string& Exe, const std::vector<std::string>& Args,
                   const std::vector<std::string>& ExtraEnv) {
    L.Path = ResolveExecutable(Exe);
    if (L.Path.empty()) return false;
    L.ArgStore.reserve(Args.size() + 1);
    L.ArgStore.push_back(Exe);
    L.ArgStore.insert(L.ArgStore.end(), Args.begin(), Args.end());
    L.Argv = PointersTo(L.ArgStore);
    L.EnvStore = BuildEnvironment(ExtraEnv);
    L.Envp = PointersTo(L.EnvStore);
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        L.MaxFd = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, INT_MAX));
    return true;
}

// Reads the report pipe until the child has exec'd (it closes on exec):
// empty then; otherwise the user text of what failed.
std::string ReadLaunchFailure(int ReportFd, const std::string& Exe) {
    TLaunchFailure failure{};
    ssize_t got;
    do {
        got = read(ReportFd, &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof failure)) return {};
    const char* what = failure.Stage == 1   ? "pasta de trabalho"
                       : failure.Stage == 2 ? "redirecionamento"
                       : failure.Stage == 3 ? "fork"
                                            : "exec";
    return "falha ao iniciar " + Exe + " (" + what + "): " + ErrText(failure.Err);
}

// Descriptors of one start that must be closed whatever happens.
struct TLaunchFds {
    int Null = -1;
    int In[2] = {-1, -1};
    int Out[2] = {-1, -1};
    int Err[2] = {-1, -1};
    int Report[2] = {-1, -1};
    ~TLaunchFds() {
        for (int* f : {&Null, &In[0], &In[1], &Out[0], &Out[1], &Err[0], &Err[1], &Report[0], &Report[1]})
            CloseFd(*f);
    }
};

bool MakePipe(int Fds[2]) {
    if (pipe2(Fds, O_CLOEXEC) != 0) return false;
    return LiftAboveStdio(Fds[0]) && LiftAboveStdio(Fds[1]);
}

// SIGPIPE is held back while writing to a child that may have gone away; a
// signal raised by our own write is swallowed so it cannot end the program.
class TNoSigPipe {
  public:
    TNoSigPipe() {
        sigemptyset(&FSet);
        sigaddset(&FSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &FSet, &FOld);
        sigset_t pend;
        sigpending(&pend);
        FWasPending = sigismember(&pend, SIGPIPE) == 1;
    }
    ~TNoSigPipe() {
        if (FRaised && !FWasPending) {
            timespec zero{0, 0};
            while (sigtimedwait(&FSet, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
    }
    void Raised() { FRaised = true; }

  private:
    sigset_t FSet{}, FOld{};
    bool FWasPending = false;
    bool FRaised = false;
};

} // namespace

// ===================================================================== handle

struct TChildProcess::TState {
    std::shared_ptr<TChildCore> Core;
};

TChildProcess::TChildProcess() = default;

TChildProcess::~TChildProcess() {
    if (!FState) return;
    std::shared_ptr<TChildCore> core = std::move(FState->Core);
    FState.reset();
    if (!core) return;
    core->SendKill();
    // A killed helper normally ends at once; one stuck in the kernel is left to
    // the spawner, which reaps it when it finally goes.
    if (core->WaitReaped(2000)) {
        Registry().Remove(core);
    } else {
        {
            std::lock_guard<std::mutex> L(core->M);
            core->Orphaned = true;
        }
        Spawner().Poke();
    }
    CloseFd(core->OutFd);
    CloseFd(core->ErrFd);
    std::lock_guard<std::mutex> L(core->InLock);
    CloseFd(core->InFd);
}

TChildProcess::TChildProcess(TChildProcess&& Other) noexcept : FState(std::move(Other.FState)) {}

TChildProcess& TChildProcess::operator=(TChildProcess&& Other) noexcept {
    if (this != &Other) {
        TChildProcess old(std::move(*this));
        FState = std::move(Other.FState);
    }
    return *this;
}

TChildProcess TChildProcess::Start(const std::string& Exe, const std::vector<std::string>& Args,
                                   const TProcessOptions& Options, std::string* Err) {
    auto fail = [&](const std::string& Why) {
        if (Err) *Err = Why;
        return TChildProcess();
    };
    if (Options.In == TStdio::MergeIntoStdout || Options.Out == TStdio::MergeIntoStdout)
        return fail("opção de redirecionamento inválida para " + Exe);

    TLaunch launch;
    if (!PrepareLaunch(launch, Exe, Args, Options.Env)) return fail("executável não encontrado: " + Exe);
    launch.WorkDir = Options.WorkDir;
    launch.ParentPid = getpid();

    TLaunchFds fds;
    const auto sysFail = [&](const char* What) {
        return fail("falha ao iniciar " + Exe + " (" + What + "): " + ErrText(errno));
    };
    const bool needNull =
        Options.In == TStdio::Discard || Options.Out == TStdio::Discard || Options.Err == TStdio::Discard;
    if (needNull) {
        fds.Null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fds.Null < 0 || !LiftAboveStdio(fds.Null)) return sysFail("/dev/null");
    }
    if (Options.In == TStdio::Pipe && !MakePipe(fds.In)) return sysFail("pipe");
    if (Options.Out == TStdio::Pipe && !MakePipe(fds.Out)) return sysFail("pipe");
    if (Options.Err == TStdio::Pipe && !MakePipe(fds.Err)) return sysFail("pipe");
    if (!MakePipe(fds.Report)) return sysFail("pipe");

    auto source = [&](TStdio Mode, int PipeEnd) {
        switch (Mode) {
        case TStdio::Discard:
            return fds.Null;
        case TStdio::Pipe:
            return PipeEnd;
        default:
            return -1;
        }
    };
    launch.StdinSrc = source(Options.In, fds.In[0]);
    launch.StdoutSrc = source(Options.Out, fds.Out[1]);
    launch.StderrSrc = source(Options.Err, fds.Err[1]);
    launch.MergeErr = Options.Err == TStdio::MergeIntoStdout;
    launch.ReportFd = fds.Report[1];

    auto core = std::make_shared<TChildCore>();
    TSpawnJob job;
    job.Launch = &launch;
    job.Core = core;
    Spawner().Run(job);
    if (job.Err != 0) {
        errno = job.Err;
        return sysFail("fork");
    }

    // The child's ends belong to the child now.
    CloseFd(fds.Report[1]);
    CloseFd(fds.In[0]);
    CloseFd(fds.Out[1]);
    CloseFd(fds.Err[1]);

    if (std::string why = ReadLaunchFailure(fds.Report[0], Exe); !why.empty()) {
        core->WaitReaped(-1);
        Registry().Remove(core);
        return fail(why);
    }

    for (int fd : {fds.Out[0], fds.Err[0]})
        if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (fds.In[1] >= 0) fcntl(fds.In[1], F_SETFL, fcntl(fds.In[1], F_GETFL) | O_NONBLOCK);
    std::swap(core->OutFd, fds.Out[0]);
    std::swap(core->ErrFd, fds.Err[0]);
    std::swap(core->InFd, fds.In[1]);

    AssignPidToAudioJob(core->Pid);
    if (Options.Group) Options.Group->Add(core->Pid);

    TChildProcess p;
    p.FState = std::make_unique<TState>();
    p.FState->Core = std::move(core);
    return p;
}

bool TChildProcess::Valid() const {
    return FState && FState->Core;
}

pid_t TChildProcess::Pid() const {
    return Valid() ? FState->Core->Pid : 0;
}

bool TChildProcess::Running() {
    return Valid() && !FState->Core->TryReap();
}

std::optional<int> TChildProcess::ExitCode() {
    if (!Valid()) return std::nullopt;
    TChildCore& c = *FState->Core;
    std::lock_guard<std::mutex> L(c.M);
    if (!c.TryReapLocked()) return std::nullopt;
    if (!c.StatusKnown) return -1;
    if (WIFEXITED(c.Status)) return WEXITSTATUS(c.Status);
    if (WIFSIGNALED(c.Status)) return 128 + WTERMSIG(c.Status);
    return -1;
}

size_t TChildProcess::BytesAvailable(TPipe Which) {
    if (!Valid()) return 0;
    int fd = FState->Core->FdFor(Which);
    int n = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
}

namespace {
// Waits up to TimeoutMs for Fd to be readable (data, end of file or an
// error); a write to Wake (when not -1) ends the wait early with false.
bool PollReadable(int Fd, int Wake, int TimeoutMs) {
    const int64_t deadline = static_cast<int64_t>(TickMs()) + std::max(TimeoutMs, 0);
    for (;;) {
        pollfd p[2] = {{Fd, POLLIN, 0}, {Wake, POLLIN, 0}};
        int left = static_cast<int>(std::max<int64_t>(deadline - static_cast<int64_t>(TickMs()), 0));
        int r = poll(p, Wake < 0 ? 1 : 2, left);
        if (r > 0) return p[1].revents == 0 && p[0].revents != 0;
        if (r == 0 || errno != EINTR) return false;
    }
}
} // namespace

bool TChildProcess::WaitReadable(TPipe Which, int TimeoutMs) {
    if (!Valid()) return false;
    int fd = FState->Core->FdFor(Which);
    return fd >= 0 && PollReadable(fd, -1, TimeoutMs);
}

bool TChildProcess::WaitReadable(TPipe Which, int TimeoutMs, const std::stop_token& Stop) {
    if (!Stop.stop_possible()) return WaitReadable(Which, TimeoutMs);
    if (!Valid() || Stop.stop_requested()) return false;
    int fd = FState->Core->FdFor(Which);
    if (fd < 0) return false;
    // A stop request writes to an event descriptor polled beside the pipe.
    const int ev = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ev < 0) return WaitReadable(Which, TimeoutMs);
    bool readable = false;
    {
        std::stop_callback wake(Stop, [ev] {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = write(ev, &one, sizeof one);
        });
        readable = PollReadable(fd, ev, TimeoutMs);
    }
    close(ev);
    return readable;
}

long TChildProcess::ReadSome(TPipe Which, void* Buf, size_t Count) {
    if (!Valid() || Count == 0) return -1;
    int fd = FState->Core->FdFor(Which);
    if (fd < 0) return -1;
    ssize_t n;
    do {
        n = read(fd, Buf, Count);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<long>(n);
}

bool TChildProcess::WriteAll(const void* Buf, size_t Count) {
    if (!Valid()) return false;
    TChildCore& c = *FState->Core;
    const char* p = static_cast<const char*>(Buf);
    TNoSigPipe guard;
    while (Count > 0) {
        int fd;
        ssize_t n;
        int err = 0;
        {
            std::lock_guard<std::mutex> L(c.InLock);
            fd = c.InFd;
            if (fd < 0) return false;
            n = write(fd, p, Count);
            if (n < 0) err = errno;
        }
        if (n > 0) {
            p += n;
            Count -= static_cast<size_t>(n);
        } else if (err == EAGAIN || err == EWOULDBLOCK) {
            // Short waits, so that a CloseStdin from another thread is seen.
            pollfd pf{fd, POLLOUT, 0};
            poll(&pf, 1, 100);
        } else if (err != EINTR) {
            if (err == EPIPE) guard.Raised();
            return false;
        }
    }
    return true;
}

void TChildProcess::CloseStdin() {
    if (!Valid()) return;
    std::lock_guard<std::mutex> L(FState->Core->InLock);
    CloseFd(FState->Core->InFd);
}

void TChildProcess::Kill() {
    if (!Valid()) return;
    FState->Core->SendKill();
    FState->Core->WaitReaped(2000);
}

bool TChildProcess::WaitExit(int TimeoutMs) {
    if (!Valid()) return true;
    return FState->Core->WaitReaped(std::max(TimeoutMs, 0));
}

bool KillOwnedChild(pid_t Pid, int WaitMs) {
    if (Pid <= 0) return false;
    std::vector<std::shared_ptr<TChildCore>> found;
    {
        TRegistry& reg = Registry();
        std::lock_guard<std::mutex> L(reg.M);
        for (const auto& c : reg.Children)
            if (c->Pid == Pid) found.push_back(c);
    }
    for (const auto& c : found) {
        c->SendKill();
        c->WaitReaped(WaitMs);
    }
    return !found.empty();
}

// ============================================================ detached starts

bool StartDetached(const std::string& Exe, const std::vector<std::string>& Args, std::string* Err) {
    auto fail = [&](const std::string& Why) {
        if (Err) *Err = Why;
        return false;
    };
    TLaunch launch;
    if (!PrepareLaunch(launch, Exe, Args, {})) return fail("executável não encontrado: " + Exe);

    TLaunchFds fds;
    const auto sysFail = [&](const char* What) {
        return fail("falha ao iniciar " + Exe + " (" + What + "): " + ErrText(errno));
    };
    fds.Null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fds.Null < 0 || !LiftAboveStdio(fds.Null)) return sysFail("/dev/null");
    if (!MakePipe(fds.Report)) return sysFail("pipe");

    // The first child only starts the second and leaves at once; the second,
    // orphaned, is adopted by the system, which reaps it when it ends.
    const pid_t first = fork();
    if (first < 0) return sysFail("fork");
    if (first == 0) {
        LeaveProgramSession();
        for (int fd = 0; fd <= 2; ++fd)
            if (dup2(fds.Null, fd) < 0) ChildFail(fds.Report[1], 2);
        const unsigned rep = static_cast<unsigned>(fds.Report[1]);
        CloseFrom(3, rep - 1, launch.MaxFd);
        CloseFrom(rep + 1, ~0U, launch.MaxFd);
        const pid_t second = fork();
        if (second < 0) ChildFail(fds.Report[1], 3);
        if (second > 0) _exit(0);
        execve(launch.Path.c_str(), launch.Argv.data(), launch.Envp.data());
        ChildFail(fds.Report[1], 0);
    }

    CloseFd(fds.Report[1]);
    int status = 0;
    while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string why = ReadLaunchFailure(fds.Report[0], Exe);
    return why.empty() || fail(why);
}
