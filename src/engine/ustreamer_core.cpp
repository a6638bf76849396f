// TStreamEngine: a broadcast on the on-air core (the program's own mixer and
// one encoder for the whole broadcast).
#include "engine/ustreamer.h"

#include "base/ustrutil.h"
#include "engine/ufxcache.h"
#include "engine/uicecast.h"
#include "engine/umetadata.h"
#include "engine/umixer.h"
#include "engine/uonaircore.h"
#include "platform/uclock.h"
#include "platform/upaths.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace {

// Reconnection waits: 2, 4, 8 ... up to a minute between attempts.
constexpr int FirstRetrySec = 2;
constexpr int LastRetrySec = 60;
// How often the watch looks at the output.
constexpr int WatchMs = 200;
// How long a new broadcast may take to send its first bytes.
constexpr uint64_t FirstBytesMs = 10000;

// Sleeps Ms unless Stop is asked first; false when it was.
bool Nap(const std::stop_token& Stop, int Ms) {
    std::mutex M;
    std::condition_variable_any Cv;
    std::unique_lock<std::mutex> L(M);
    Cv.wait_for(L, Stop, std::chrono::milliseconds(Ms), [] { return false; });
    return !Stop.stop_requested();
}

} // namespace

bool TStreamEngine::CoreWanted(const TStreamProfile& P) {
    if (P.OnAirCore) return true;
    const char* Env = std::getenv("RIDIZIDAZE_ONAIR_CORE");
    return Env && std::string(Env) == "1";
}

bool TStreamEngine::StartCore(const TStreamProfile& P, const std::stop_token& Token) {
    const bool Shout = P.IsShoutcast();
    BeginBroadcast(P, "Modo: SHOUTcast (mixer proprio, um encoder por transmissao)",
                   "Modo: Icecast (mixer proprio, um encoder por transmissao)");
    const std::string Exe = GetFFmpegExe();
    if (P.Source() == asPlayer && TrimText(OnGetPlayerFile.Call(std::string(), this)).empty()) {
        SetLastError(PlayerNoTrackText);
        return false;
    }
    {
        // The pads' sounds kept decoded at the broadcast's format.
        std::lock_guard<std::mutex> L(FFxLock);
        if (!FFxCache) FFxCache = std::make_shared<TFxEffectCache>();
        const TPcmFormat F = OnAirFormat(P);
        if (MixerWanted()) FFxCache->KeepReady(FEffectFiles, F.Rate, F.Channels, Exe);
    }

    auto Core = std::make_unique<TOnAirCore>();
    Core->Player.NextItem = [this](const TDeckItem* After) -> std::optional<TDeckItem> {
        TDeckItem Item;
        if (!CoreNextItem(After, Item)) return std::nullopt;
        return Item;
    };
    Core->Player.OnHeard = [this](const TDeckItem& Item, uint64_t AtTick) { CoreHeard(Item, AtTick); };
    Core->Player.OnSkipped = [this](const TDeckItem& Item, TPcmSourceState, const std::string& Why) {
        Log("Faixa ilegivel — pulando: " + FileNamePart(Item.Path) + (Why.empty() ? "" : " (" + Why + ")"),
            true);
    };
    Core->Player.OnIdle = [this] { Log("Player: nada mais para tocar — conexao mantida.", true); };
    Core->OnPcm = [this](const int16_t* Samples, size_t Frames, uint64_t AtFrame) {
        OnPcm.Call(Samples, Frames, AtFrame);
    };
    Core->OnBytes = [this](const char* Data, size_t Count) { OnOutputBytes.Call(Data, Count); };

    const TShoutLogFn Say = [this](const std::string& M) { Log(M, true); };
    std::string Err;
    if (!Core->Start(P, Exe, Say, Err, Token)) {
        SetLastError(Err);
        return false;
    }
    FCore = std::move(Core);
    FCoreRunning.store(true);
    // Live only once the server has the source and audio flows.
    const uint64_t Began = TickMs();
    while (FCore->BytesSent() == 0) {
        if (FCore->Failed()) {
            SetLastError(FCore->Error());
            return false;
        }
        if (TickMs() - Began > FirstBytesMs) {
            SetLastError("Encoder sem audio — transmissao nao iniciada.");
            return false;
        }
        if (!Pause(Token, 20)) return false;
    }
    // A capture device that gives nothing is the operator's to fix: the
    // broadcast does not go on with silence.
    while (FCore->Capture() == TOnAirCore::TCapture::Waiting && TickMs() - Began <= FirstBytesMs)
        if (!Pause(Token, 20)) return false;
    if (FCore->Capture() != TOnAirCore::TCapture::None && FCore->Capture() != TOnAirCore::TCapture::Heard) {
        SetLastError(CaptureFailureText(P));
        return false;
    }
    SourceAccepted(Shout);
    FBytesSent.store(static_cast<int64_t>(FCore->BytesSent()));
    SetStatus(ssLive, LiveText());
    FCoreWatch = std::jthread([this](std::stop_token Stop) { WatchCore(Stop); });
    return true;
}

void TStreamEngine::StopCore() {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    if (FCoreWatch.joinable()) {
        FCoreWatch.request_stop();
        FCoreWatch.join();
    }
    FCoreRunning.store(false);
    if (FCore) {
        FCore->Stop();
        FCore.reset();
    }
}

void TStreamEngine::WatchCore(std::stop_token Stop) {
    // The watch owns the output while it runs: StopCore ends it before the
    // core goes.
    TOnAirCore& Core = *FCore;
    const TShoutLogFn Say = [this](const std::string& M) { Log(M, true); };
    int64_t Before = 0; // bytes of the outputs replaced
    bool Reconnected = false;
    uint64_t LastBytesStatus = 0; // the live status tells the bytes sent now and then
    while (Nap(Stop, WatchMs)) {
        if (!Core.Failed()) {
            FBytesSent.store(Before + static_cast<int64_t>(Core.BytesSent()));
            if (Reconnected && Core.BytesSent() > 0) {
                Reconnected = false;
                LastBytesStatus = 0;
                FReconnectCount.store(0);
                SetLastError("");
                SetStatus(ssLive, LiveText());
                Log("Reconectado — audio no ar.", true);
            }
            const uint64_t Tick = TickMs();
            if (!Reconnected &&
                (LastBytesStatus == 0 || Tick - LastBytesStatus >= TShoutPumpThread::BytesStatusEveryMs)) {
                LastBytesStatus = Tick;
                SetStatus(ssLive, FormatText("Ao vivo (%s)", BytesSentText().c_str()));
            }
            continue;
        }
        const std::string Why = Core.Error();
        SetLastError(Why);
        Log("Conexao perdida: " + Why, true);
        ConnectionLost();
        if (!FConfig.Get().Reconnect) {
            FCoreRunning.store(false);
            SetStatus(ssError, Why);
            return;
        }
        // The mixer and its items go on; only the connection and the
        // encoder are made anew, with growing waits between attempts.
        SetStatus(ssConnecting, "Reconectando...");
        int WaitSec = FirstRetrySec;
        while (!Stop.stop_requested()) {
            FReconnectCount.fetch_add(1);
            const int64_t Sent = static_cast<int64_t>(Core.BytesSent());
            std::string Err;
            if (Core.ReconnectOutput(Say, Err, Stop)) {
                Before += Sent;
                Reconnected = true;
                ConnectionBack();
                break;
            }
            if (Stop.stop_requested()) return;
            SetLastError(Err);
            Log(FormatText("Reconexao falhou: %s — nova tentativa em %d s", Err.c_str(), WaitSec), true);
            SetStatus(ssConnecting, "Reconectando...");
            if (!Nap(Stop, WaitSec * 1000)) return;
            WaitSec = std::min(WaitSec * 2, LastRetrySec);
        }
    }
}

bool TStreamEngine::CoreNextItem(const TDeckItem* After, TDeckItem& Item) {
    if (!FUserWantLive.load()) return false;
    if (After) {
        // The item after the one asked for: the player moves on to it.
        if (!OnPlayerAdvance.Call(false, this)) return false;
        Item.Tag = 1;
    } else {
        Item.DurationSec = FCurrentTrackDur.load();
    }
    Item.Path = TrimText(OnGetPlayerFile.Call(std::string(), this));
    return !Item.Path.empty();
}

void TStreamEngine::CoreHeard(const TDeckItem& Item, uint64_t AtTick) {
    FTrackStartTick.store(AtTick);
    FTrackStartBytes.store(FBytesSent.load());
    const TStreamProfile P = FConfig.Get();
    if (P.SendNowPlaying) FNowPlaying->Announce(P, Item.Path);
    Log("No ar: " + FileNamePart(Item.Path), true);
    // An item the deck moved on to by itself: the player follows it. A
    // switch asked for (next, previous, a chosen entry, a jingle) has moved
    // the player already.
    if (Item.Tag == 1) OnTrackOnAir.Call(this);
}

bool TStreamEngine::CoreSwitchTrack() {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    if (!FUserWantLive.load() || !FCore || !FCoreRunning.load() || FConfig.Get().Source() != asPlayer)
        return false;
    const std::string Path = TrimText(OnGetPlayerFile.Call(std::string(), this));
    if (Path.empty()) return false;
    FCore->PlayNow(TDeckItem{Path, 0, FCurrentTrackDur.load(), 0});
    Log("Troca de faixa: " + FileNamePart(Path), true);
    return true;
}

bool TStreamEngine::CorePlayEffect(const std::string& Path) {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    if (!FCore || !FCoreRunning.load()) return false;
    std::shared_ptr<TFxEffectCache> Cache;
    {
        std::lock_guard<std::mutex> L(FFxLock);
        Cache = FFxCache;
    }
    if (!FCore->PlayEffect(Path, Cache.get())) return false;
    Log("Efeito no ar (mixer): " + FileNamePart(Path), true);
    return true;
}
