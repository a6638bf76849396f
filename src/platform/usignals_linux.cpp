// SIGINT and SIGTERM: the handler only writes a byte to a pipe; a watcher
// thread reads it, runs the quick "asked" step at once and queues the quit to
// the UI thread. The UI thread may be busy for a while (a start on its way to
// a server), and the quit must not wait for it.
#include "platform/usignals.h"

#include "platform/uquitrequest.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stop_token>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {
constexpr char CWake = 0;   // the watcher is asked to end
constexpr char CSignal = 1; // a quit signal arrived
constexpr int CSignals[] = {SIGINT, SIGTERM};

std::mutex GInstallLock; // InstallQuitHandler's callers, one at a time
int GPipe[2] = {-1, -1}; // made once, never closed: the handler may write at any time
std::jthread GWatcher;
struct sigaction GPrevious[2];

void OnSignal(int) {
    const int Saved = errno;
    const char B = CSignal;
    const ssize_t W = write(GPipe[1], &B, 1);
    (void)W;
    errno = Saved;
}

void Watch(std::stop_token Stop) {
    // Signals go to the program's other threads; this one only reads the pipe.
    sigset_t All;
    sigfillset(&All);
    pthread_sigmask(SIG_BLOCK, &All, nullptr);
    while (!Stop.stop_requested()) {
        pollfd P{GPipe[0], POLLIN, 0};
        if (poll(&P, 1, -1) <= 0) continue;
        bool Asked = false;
        char Buf[64];
        ssize_t N;
        while ((N = read(GPipe[0], Buf, sizeof Buf)) > 0)
            for (ssize_t I = 0; I < N; ++I)
                Asked = Asked || Buf[I] == CSignal;
        if (!Asked || Stop.stop_requested()) continue;
        QuitRequested();
    }
}

bool EnsurePipe() {
    if (GPipe[0] >= 0) return true;
    return pipe2(GPipe, O_CLOEXEC | O_NONBLOCK) == 0;
}
} // namespace

void InstallQuitHandler(std::function<void()> OnQuit, std::function<void()> OnQuitAsked) {
    std::lock_guard<std::mutex> I(GInstallLock);
    const bool Install = static_cast<bool>(OnQuit);
    SetQuitHandlers(std::move(OnQuit), std::move(OnQuitAsked));
    if (Install && !GWatcher.joinable() && EnsurePipe()) {
        GWatcher = std::jthread(Watch);
        struct sigaction A {};
        A.sa_handler = OnSignal;
        sigemptyset(&A.sa_mask);
        A.sa_flags = SA_RESTART;
        for (int I = 0; I < 2; ++I)
            sigaction(CSignals[I], &A, &GPrevious[I]);
    } else if (!Install && GWatcher.joinable()) {
        for (int I = 0; I < 2; ++I)
            sigaction(CSignals[I], &GPrevious[I], nullptr);
        GWatcher.request_stop();
        const char B = CWake;
        const ssize_t W = write(GPipe[1], &B, 1);
        (void)W;
        GWatcher.join();
        GWatcher = std::jthread();
    }
}

void IgnoreBrokenPipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

void RaiseOpenFileLimit() {
    rlimit L{};
    if (getrlimit(RLIMIT_NOFILE, &L) != 0 || L.rlim_cur >= L.rlim_max) return;
    L.rlim_cur = L.rlim_max;
    setrlimit(RLIMIT_NOFILE, &L);
}

size_t OpenFileLimit() {
    rlimit L{};
    if (getrlimit(RLIMIT_NOFILE, &L) != 0 || L.rlim_cur == RLIM_INFINITY) return 1u << 20;
    return static_cast<size_t>(L.rlim_cur);
}
