/*
 * Starts test children through TChildProcess and gathers what they write on a collector thread.
 * Start (output to a file, or none) and StartCaptured (output and errors kept apart in memory)
 * both go through Launch, which resets the buffers, starts the child, takes it out of the audio
 * job and starts Collect when standard output is piped. Collect either writes to FOutputFd or
 * appends to FOut and FErr under FLock, then sets FOutputEnded and notifies FCollected; Wait and
 * Kill wait on that signal, for at most 2 s. FindInPath resolves executables by a PATH search.
 */
#include "support/spawn.h"

#include "platform/uaudiojob.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

std::string FindInPath(const std::string& Name) {
    // A name with a '/' is checked as given, without searching.
    if (Name.find('/') != std::string::npos) return access(Name.c_str(), X_OK) == 0 ? Name : "";
    const char* path = std::getenv("PATH");
    // An unset or empty PATH falls back to a fixed list.
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t pos = 0;
    // The "<=" visits the entry after the last colon, and an empty entry means the current folder:
    // "/a:" tries "/a/Name", then "./Name", then pos reaches 4 and the loop ends.
    while (pos <= dirs.size()) {
        size_t colon = dirs.find(':', pos);
        if (colon == std::string::npos) colon = dirs.size();
        const std::string full =
            (colon == pos ? std::string(".") : dirs.substr(pos, colon - pos)) + "/" + Name;
        if (access(full.c_str(), X_OK) == 0) return full;
        pos = colon + 1;
    }
    return "";
}

TTestProcess::~TTestProcess() {
    // Kill first, so the child's pipes end and the collector takes the last output; EndCollector
    // then joins it and closes the output file.
    Kill();
    EndCollector();
}

void TTestProcess::Start(const std::vector<std::string>& Argv, const std::string& OutputFile) {
    TProcessOptions options;
    int fd = -1;
    // Errors are merged into the one stdout pipe, so both reach the file in the order written.
    if (!OutputFile.empty()) {
        fd = open(OutputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot open output file " + OutputFile);
        options.Out = TStdio::Pipe;
        options.Err = TStdio::MergeIntoStdout;
    }
    Launch(Argv, options, fd);
}

void TTestProcess::StartCaptured(const std::vector<std::string>& Argv, const std::vector<std::string>& Env) {
    TProcessOptions options;
    options.Out = TStdio::Pipe;
    options.Err = TStdio::Pipe;
    options.Env = Env;
    Launch(Argv, options, -1);
}

void TTestProcess::Launch(const std::vector<std::string>& Argv, const TProcessOptions& Options,
                          int OutputFd) {
    // The object owns OutputFd only once the child has started, so every failure before that
    // closes it here.
    auto fail = [&](const std::string& Why) {
        if (OutputFd >= 0) close(OutputFd);
        throw std::runtime_error(Why);
    };
    if (Running()) fail("TTestProcess: already started");
    if (Argv.empty()) fail("TTestProcess: no program");
    // Stops any earlier collector and closes its file before the buffers are reset.
    EndCollector();
    {
        std::lock_guard<std::mutex> lock(FLock);
        FOut.clear();
        FErr.clear();
        FOutputEnded = false;
    }
    std::string err;
    FChild =
        TChildProcess::Start(Argv[0], std::vector<std::string>(Argv.begin() + 1, Argv.end()), Options, &err);
    if (!FChild.Valid()) fail("cannot start " + Argv[0] + ": " + err);
    LeaveAudioJob(FChild.Pid());
    FOutputFd = OutputFd;
    // Without a piped output no collector runs, so the output counts as ended at once and Wait
    // does not block for 2 s.
    if (Options.Out == TStdio::Pipe) {
        FCollector = std::jthread([this](std::stop_token Stop) { Collect(Stop); });
    } else {
        std::lock_guard<std::mutex> lock(FLock);
        FOutputEnded = true;
    }
}

void TTestProcess::Collect(std::stop_token Stop) {
    struct TSource {
        TPipe Pipe;
        std::string* Into;
        bool Open;
    };
    // In the file case errors come through stdout, so the stderr pipe is not read.
    TSource sources[] = {{TPipe::Stdout, &FOut, true}, {TPipe::Stderr, &FErr, FOutputFd < 0}};
    char buf[8192];
    while (!Stop.stop_requested() && (sources[0].Open || sources[1].Open)) {
        bool got = false;
        for (TSource& s : sources) {
            if (!s.Open) continue;
            const long n = FChild.ReadSome(s.Pipe, buf, sizeof buf);
            // Zero is the end of that pipe; a negative result leaves the pipe open, to be tried on
            // the next pass.
            if (n == 0) {
                s.Open = false;
            } else if (n > 0) {
                got = true;
                if (FOutputFd >= 0) {
                    // Repeats after partial writes and EINTR; any other failed write ends the
                    // loop, leaving the rest of this chunk unwritten.
                    for (long done = 0; done < n;) {
                        const ssize_t w = write(FOutputFd, buf + done, static_cast<size_t>(n - done));
                        if (w < 0 && errno == EINTR) continue;
                        if (w <= 0) break;
                        done += w;
                    }
                } else {
                    std::lock_guard<std::mutex> lock(FLock);
                    s.Into->append(buf, static_cast<size_t>(n));
                }
            }
        }
        // With nothing read, waits on stdout for at most 20 ms while stderr is also open, so
        // stderr is still polled often, else 100 ms.
        if (!got && sources[0].Open)
            FChild.WaitReadable(TPipe::Stdout, sources[1].Open ? 20 : 100);
        else if (!got && sources[1].Open)
            FChild.WaitReadable(TPipe::Stderr, 100);
    }
    // Set under the lock before notify_all, so WaitCollected cannot miss the change.
    std::lock_guard<std::mutex> lock(FLock);
    FOutputEnded = true;
    FCollected.notify_all();
}

void TTestProcess::WaitCollected(int TimeoutMs) {
    std::unique_lock<std::mutex> lock(FLock);
    // The predicate covers output that ended before the wait; on timeout it simply returns.
    FCollected.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [&] { return FOutputEnded; });
}

void TTestProcess::EndCollector() {
    if (FCollector.joinable()) {
        FCollector.request_stop();
        FCollector.join();
    }
    // Leaves an empty thread so a later Launch or the destructor finds nothing to join.
    FCollector = std::jthread();
    if (FOutputFd >= 0) close(FOutputFd);
    FOutputFd = -1;
}

bool TTestProcess::Running() {
    return FChild.Valid() && FChild.Running();
}

bool TTestProcess::Wait(int TimeoutMs) {
    // A child never started counts as ended.
    if (FChild.Valid() && !FChild.WaitExit(TimeoutMs)) return false;
    WaitCollected(2000);
    return true;
}

int TTestProcess::ExitCode() {
    return FChild.Valid() ? FChild.ExitCode().value_or(-1) : -1;
}

void TTestProcess::Signal(int Sig) {
    // A child that has ended but is not reaped yet keeps its id: the signal
    // never reaches another process.
    if (Running()) kill(FChild.Pid(), Sig);
}

void TTestProcess::Kill() {
    // After the SIGKILL, waits up to 2 s for the collector to take what the child left in its
    // pipes.
    if (!FChild.Valid()) return;
    FChild.Kill();
    WaitCollected(2000);
}

std::string TTestProcess::Stdout() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FOut;
}

std::string TTestProcess::Stderr() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FErr;
}
