#include "player/umonitor.h"

#include "base/utext.h"
#include "platform/upaths.h"
#include "profile/uconfig.h"

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

namespace {
// The folder part of a path, with its trailing '/'; "./" for a bare name.
std::string FolderOf(const std::string& Path) {
    const size_t Slash = Path.rfind('/');
    return Slash == std::string::npos ? std::string("./") : Path.substr(0, Slash + 1);
}

// The path as FFmpeg must read it: a relative name is made absolute, so that
// a file named like an FFmpeg protocol ("concat:…", "tcp:…") is still read as
// that file.
std::string InputPath(const std::string& Path) {
    if (!Path.empty() && Path[0] == '/') return Path;
    std::error_code Ec;
    const std::filesystem::path Abs = std::filesystem::absolute(Path, Ec);
    return Ec ? "./" + Path : Abs.string();
}
} // namespace

std::string TLocalMonitor::FFmpegExe() const {
    const std::string P = TrimText(FConfig.Get().FfmpegPath);
    if (!P.empty() && FileExists(P)) return P;
    return ExeFolder() + "ffmpeg";
}

std::string TLocalMonitor::FFplayExe() const {
    const std::string Beside = FolderOf(FFmpegExe()) + "ffplay";
    if (FileExists(Beside)) return Beside;
    const std::string Own = ExeFolder() + "ffplay";
    if (FileExists(Own)) return Own;
    return std::string();
}

TLocalMonitor::TCommand TLocalMonitor::BuildCommand(const std::string& APath, double ASeekSec,
                                                    int32_t AVolume) const {
    const bool Seek = ASeekSec > 0.4;
    const std::string SeekText = FixedText(ASeekSec, 2);
    const bool Filter = AVolume < 100;
    const std::string Volume = "volume=" + FixedText(AVolume / 100.0, 2);
    const std::string Input = InputPath(APath);

    TCommand C;
    C.Exe = FFplayExe();
    if (!C.Exe.empty()) {
        C.Args = {"-nodisp", "-autoexit", "-loglevel", "error"};
        if (Seek) C.Args.insert(C.Args.end(), {"-ss", SeekText});
        if (Filter) C.Args.insert(C.Args.end(), {"-af", Volume});
        C.Args.insert(C.Args.end(), {"-i", Input});
        return C;
    }
    C.Exe = FFmpegExe();
    if (!FileExists(C.Exe)) return TCommand();
    C.Args = {"-hide_banner", "-nostats", "-loglevel", "error"};
    if (Seek) C.Args.insert(C.Args.end(), {"-ss", SeekText});
    C.Args.insert(C.Args.end(), {"-re", "-i", Input, "-vn"});
    if (Filter) C.Args.insert(C.Args.end(), {"-filter:a", Volume});
    // The default output of the sound server.
    C.Args.insert(C.Args.end(), {"-f", "pulse", "default"});
    return C;
}

bool TLocalMonitor::StartLocalPlay(const std::string& APath, double ASeekSec, int32_t AVolume) {
    KillProcess();
    {
        std::lock_guard<std::mutex> L(FLock);
        FEndedAtStart = false;
    }
    if (!FileExists(APath)) return false;
    const TCommand C = BuildCommand(APath, ASeekSec, AVolume);
    if (C.Exe.empty()) return false;

    // Hidden, no console, standard streams on /dev/null; the start puts it in
    // the audio job, so it dies with the program.
    TChildProcess Child = TChildProcess::Start(C.Exe, C.Args, TProcessOptions{});
    if (!Child.Valid()) return false;

    uint64_t Mine;
    TChildProcess Previous;
    {
        std::lock_guard<std::mutex> L(FLock);
        // A start that ran meanwhile on another thread is replaced: one monitor only.
        Previous = std::exchange(FProcess, std::move(Child));
        FPlayOk = false;
        FEndedAtStart = false;
        FLocalPath.clear();
        Mine = ++FGeneration;
    }
    Previous.Kill();

    std::this_thread::sleep_for(std::chrono::milliseconds(CConfirmMs));

    TChildProcess Failed;
    bool Ok = false;
    {
        std::lock_guard<std::mutex> L(FLock);
        // Stopped or replaced during the wait: this start is over.
        if (FGeneration != Mine || !FProcess.Valid()) return false;
        Ok = FProcess.Running();
        FPlayOk = Ok;
        FEndedAtStart = !Ok;
        if (Ok)
            FLocalPath = APath;
        else
            Failed = std::exchange(FProcess, TChildProcess());
    }
    Failed.Kill(); // already ended: only reaped
    return Ok;
}

void TLocalMonitor::KillProcess() {
    TChildProcess Old;
    {
        std::lock_guard<std::mutex> L(FLock);
        Old = std::exchange(FProcess, TChildProcess());
        FPlayOk = false;
        FLocalPath.clear();
        ++FGeneration;
    }
    // The hard kill and the reaping run without the lock.
    Old.Kill();
}

bool TLocalMonitor::Running() {
    std::lock_guard<std::mutex> L(FLock);
    return FProcess.Valid() && FProcess.Running();
}

bool TLocalMonitor::ReleaseIfEnded(bool* WasOk) {
    TChildProcess Ended;
    {
        std::lock_guard<std::mutex> L(FLock);
        if (!FProcess.Valid() || FProcess.Running()) return false;
        if (WasOk) *WasOk = FPlayOk;
        Ended = std::exchange(FProcess, TChildProcess());
        FPlayOk = false;
        FLocalPath.clear();
    }
    return true;
}

bool TLocalMonitor::EndedAtStart() const {
    std::lock_guard<std::mutex> L(FLock);
    return FEndedAtStart;
}

bool TLocalMonitor::PlayOk() const {
    std::lock_guard<std::mutex> L(FLock);
    return FPlayOk;
}

void TLocalMonitor::SetPlayOk(bool V) {
    std::lock_guard<std::mutex> L(FLock);
    FPlayOk = V;
}

std::string TLocalMonitor::LocalPath() const {
    std::lock_guard<std::mutex> L(FLock);
    return FLocalPath;
}

pid_t TLocalMonitor::Pid() const {
    std::lock_guard<std::mutex> L(FLock);
    return FProcess.Pid();
}
