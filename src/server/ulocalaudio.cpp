/*
 * Finds the FFplay and FFmpeg executables and plays one file on the studio output. FFplay goes
 * first; FFmpeg writing to PulseAudio is used when FFplay is absent or fails to start. Each player
 * starts hidden, with PULSE_SINK set when an output is named, and counts as started only if it
 * still runs after a 200 ms check. The caller's pointer owns the process: EndLocalAudio kills and
 * clears it, and LocalAudioRunning polls it.
 */
#include "server/ulocalaudio.h"

#include "base/utext.h"
#include "platform/udevices.h"
#include "platform/upaths.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// A player counts as started when it still runs this long after its start.
constexpr int CStartCheckMs = 200;

// Starts Exe with Args; the running process after the start check, or none
// with Ended set when it ended at once, or with Err when it did not start.
std::unique_ptr<TChildProcess> StartChecked(const std::string& Exe, const std::vector<std::string>& Args,
                                            bool& Ended, std::string& Err, const std::string& Output) {
    // Cleared first, so a process that never started is not reported as having ended.
    Ended = false;
    TProcessOptions Options; // hidden: every standard stream on /dev/null
    // PulseAudio's clients play on the output this names.
    if (!Output.empty()) Options.Env.push_back("PULSE_SINK=" + Output);
    TChildProcess P = TChildProcess::Start(Exe, Args, Options, &Err);
    if (!P.Valid()) {
        if (Err.empty()) Err = "processo nao iniciou";
        return nullptr;
    }
    // WaitExit returning true means the process exited inside the check window; that is a failure
    // with Ended set and no error text.
    if (P.WaitExit(CStartCheckMs)) {
        Ended = true;
        return nullptr;
    }
    return std::make_unique<TChildProcess>(std::move(P));
}

} // namespace

// Searches the program's folder, then the folder part of the trimmed FFmpeg path. When neither
// holds ffplay, it falls back to the general tool search.
std::string ResolveFFplayExe(const std::string& FfmpegPath) {
    const std::string Found =
        TAudioDeviceList::FindToolInFolders("ffplay", {ExeFolder(), FolderPart(TrimText(FfmpegPath))});
    return Found.empty() ? TAudioDeviceList::FindTool("ffplay") : Found;
}

// Unlike the FFplay search, the profile's path is used only as an existing file; its folder is not
// searched.
std::string ResolveFFmpegExe(const std::string& FfmpegPath) {
    const std::string Local = ExeFolder() + "ffmpeg";
    if (FileExists(Local)) return Local;
    if (FileExists(FfmpegPath)) return FfmpegPath;
    return TAudioDeviceList::FindTool("ffmpeg");
}

std::string LocalVolumeText(int32_t Volume) {
    // Clamps before dividing, so 150 counts as 100 and -5 as 0.
    const float V = static_cast<float>(std::clamp<int32_t>(Volume, 0, 100)) / 100.0f;
    return FilterNumber(V);
}

bool StartLocalAudio(const TLocalAudioTools& Tools, const std::string& APath,
                     std::unique_ptr<TChildProcess>& Proc, std::string& Detail, int32_t AStartSec,
                     int32_t AVolume, const std::string& Output) {
    Proc.reset();
    Detail.clear();
    const std::string Full = ExpandFileName(APath);
    if (!FileExists(Full)) {
        Detail = "arquivo nao existe: " + APath;
        return false;
    }
    // A negative start counts as 0. Only starts of at least one second add the " @Ns" suffix, for
    // example 30 gives " @30s".
    const int32_t StartSec = std::max<int32_t>(AStartSec, 0);
    const int32_t V = std::clamp<int32_t>(AVolume, 0, 100);
    const std::string At = StartSec >= 1 ? " @" + std::to_string(StartSec) + "s" : std::string();

    if (!Tools.FFplay.empty()) {
        std::vector<std::string> Args = {"-nodisp", "-autoexit", "-loglevel", "error"};
        if (StartSec >= 1) Args.insert(Args.end(), {"-ss", std::to_string(StartSec)});
        // FFplay's -volume takes the percent directly; at 100 the flag is left out.
        if (V != 100) Args.insert(Args.end(), {"-volume", std::to_string(V)});
        Args.insert(Args.end(), {"-i", Full});
        bool Ended = false;
        std::string Err;
        Proc = StartChecked(Tools.FFplay, Args, Ended, Err, Output);
        if (Proc) {
            Detail = "ffplay" + At;
            return true;
        }
        Detail = Ended ? "ffplay encerrou na hora" : "ffplay: " + Err;
    }
    // With no FFmpeg, the FFplay failure reason stays in Detail; the generic text is used only
    // when FFplay was not tried either.
    if (Tools.FFmpeg.empty()) {
        if (Detail.empty()) Detail = "ffplay/ffmpeg nao encontrados na pasta do Ruvia Davov";
        return false;
    }
    std::vector<std::string> Args = {"-hide_banner", "-nostats", "-loglevel", "error"};
    if (StartSec >= 1) Args.insert(Args.end(), {"-ss", std::to_string(StartSec)});
    // -re reads the input at its own rate, so the output plays in real time; -vn drops any video
    // stream.
    Args.insert(Args.end(), {"-re", "-i", Full, "-vn"});
    // FFmpeg's volume filter wants a factor, so 80 percent becomes volume=0.8.
    if (V != 100) Args.insert(Args.end(), {"-af", "volume=" + LocalVolumeText(V)});
    // Writes to the pulse device named default; when Output is given, the PULSE_SINK variable set
    // in StartChecked picks the sink instead.
    Args.insert(Args.end(), {"-f", "pulse", "default"});
    bool Ended = false;
    std::string Err;
    Proc = StartChecked(Tools.FFmpeg, Args, Ended, Err, Output);
    if (Proc) {
        Detail = "ffmpeg/pulse" + At;
        return true;
    }
    Detail = Ended ? "ffmpeg falhou: " + FileNamePart(Full) : "ffmpeg: " + Err;
    return false;
}

void EndLocalAudio(std::unique_ptr<TChildProcess>& P) {
    // Kill may throw; any exception is swallowed so the pointer is always reset.
    try {
        if (P) P->Kill();
    } catch (...) {
    }
    P.reset();
}

bool LocalAudioRunning(const std::unique_ptr<TChildProcess>& P) {
    try {
        return P && P->Running();
    } catch (...) {
        return false;
    }
}
