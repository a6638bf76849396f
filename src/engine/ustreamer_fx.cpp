// The engine's side of the effects bus: the feeder is started before the
// player's encoder line that names its port is built, kept across track
// changes, and stopped with the stream.
#include "base/ustrutil.h"
#include "engine/umixer.h"
#include "engine/uonaircore.h"
#include "engine/ustreamer.h"
#include "platform/upaths.h"

#include <chrono>
#include <thread>

namespace {
// Waits up to Rounds x 20 ms for the feeder to listen (or to give up).
void WaitListening(const TFxBusFeeder& F, int Rounds) {
    for (int I = 0; I < Rounds && !F.ListenReady() && !F.Finished(); ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
} // namespace

void TStreamEngine::EnsureFxFeeder() {
    std::lock_guard<std::mutex> L(FFxLock);
    EnsureFxFeederLocked();
}

void TStreamEngine::EnsureFxFeederLocked() {
    if (!MixerWanted()) return;
    const std::string Exe = GetFFmpegExe();
    if (Exe.empty()) return;
    if (FFxFeeder) {
        FFxPort.store(FFxFeeder->Port());
        WaitListening(*FFxFeeder, 50);
        return;
    }
    const TStreamProfile P = FConfig.Get();
    const int32_t SR = P.SampleRate < 8000 ? 48000 : P.SampleRate;
    // The encoder line declares the bus as stereo whatever the profile's
    // channels: the feeder must send stereo, or the encoder would read a mono
    // bus at half its pace.
    if (!FFxCache) FFxCache = std::make_shared<TFxEffectCache>();
    FFxCache->KeepReady(FEffectFiles, SR, 2, Exe);
    auto Feeder = std::make_unique<TFxBusFeeder>(MixerPickPort(FxBusBasePort), SR, 2, Exe, FFxCache);
    Feeder->OnLog = [this](const std::string& Msg) { FxFeederLog(Msg); };
    Feeder->Start();
    WaitListening(*Feeder, 100);
    // The port really listened on (another one of the range when it was taken).
    FFxPort.store(Feeder->Port());
    if (Feeder->ListenReady())
        Log(FormatText("Mixer FX bus ativo (listen 127.0.0.1:%d) — efeitos no ar sem reiniciar encoder",
                       FFxPort.load()),
            true);
    else
        Log(FormatText("Mixer FX bus: listen ainda nao pronto :%d", FFxPort.load()), true);
    FFxFeeder = std::move(Feeder);
}

void TStreamEngine::StopFxFeeder() {
    std::unique_ptr<TFxBusFeeder> Old;
    {
        std::lock_guard<std::mutex> L(FFxLock);
        Old = std::move(FFxFeeder);
        // Off air nothing is decoded; what is decoded stays for the next broadcast.
        if (FFxCache) FFxCache->StopWarming();
    }
    // Destroying it ends the thread, its connections and an effect in progress.
    Old.reset();
}

bool TStreamEngine::PlayEffectOnAir(const std::string& OverlayPath) {
    const std::string P = TrimText(OverlayPath);
    if (P.empty() || !FileExists(P) || !MixerWanted() || !FUserWantLive.load()) return false;
    if (FCoreMode.load()) return CorePlayEffect(P);
    std::lock_guard<std::mutex> L(FFxLock);
    EnsureFxFeederLocked();
    if (!FFxFeeder) return false;
    FFxFeeder->PlayEffect(P);
    Log("Efeito no ar (mixer/bus FX): " + FileNamePart(P), true);
    return true;
}

void TStreamEngine::SetEffectFiles(const std::vector<std::string>& Paths) {
    std::lock_guard<std::mutex> L(FFxLock);
    FEffectFiles = Paths;
    if (FCoreRunning.load() && FFxCache) {
        const TPcmFormat F = OnAirFormat(FConfig.Get());
        FFxCache->KeepReady(FEffectFiles, F.Rate, F.Channels, GetFFmpegExe());
        return;
    }
    if (FFxFeeder && FFxCache)
        FFxCache->KeepReady(FEffectFiles, FFxFeeder->SampleRate(), FFxFeeder->Channels(), GetFFmpegExe());
}
