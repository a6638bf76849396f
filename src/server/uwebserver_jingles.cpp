// Jingle breaks and on-air sequencing: when a break of cart-wall jingles is
// due, how it is slotted in between two tracks, how a jingle started by hand
// interrupts the music and hands back, and what the UI shows as coming next.
//
// A jingle reaches the encoder as a track of its own: the player's forced
// on-air file is what the engine's next encoder plays. Between tracks that
// happens through the engine's ordinary track end (it asks the host, which
// asks HandleTrackEnding, ahead of the end of a track of known length), so a
// break's boundaries are as seamless as any track change; a jingle started
// by hand switches the encoder at once, like a skip.
#include "server/uwebserver.h"

#include "base/ustrutil.h"
#include "base/utext.h"
#include "engine/ustreamer.h"
#include "platform/uclock.h"
#include "platform/upaths.h"
#include "player/uplayer.h"
#include "playlist/uplaylist.h"
#include "profile/uconfig.h"
#include "server/ulocalaudio.h"
#include "server/uslots.h"

#include <filesystem>

namespace {
using TJingleGuard = std::lock_guard<std::recursive_mutex>;
} // namespace

// ---- Automatic breaks -------------------------------------------------------------

void TRuviaHttpServer::QueueAutoJinglesFromConfig() {
    const std::string Slots = FConfig ? FConfig->Get().JingleAutoSlots : std::string();
    TJingleGuard L(FJingleLock);
    const std::vector<std::string> Break = SelectAutoJingles(CartwallLoad(), Slots);
    for (const std::string& P : Break)
        FJingles.Queue.push_back(P);
    if (FJingles.Queue.empty()) return;
    MeasureJinglesSoon(Break);
    FJingles.BreakQueued(TickMs());
    AppendLog(FormatText("Vinhetas agendadas: %d item(ns) apos a musica atual.",
                         static_cast<int>(FJingles.Queue.size())));
}

bool TRuviaHttpServer::PeekFirstAutoJingle(std::string& APath) const {
    const std::string Slots = FConfig ? FConfig->Get().JingleAutoSlots : std::string();
    const std::vector<std::string> First = SelectAutoJingles(CartwallLoad(), Slots, true);
    APath = First.empty() ? std::string() : First.front();
    return !APath.empty();
}

void TRuviaHttpServer::TickJingleSchedule() {
    const TStreamProfile P = FConfig ? FConfig->Get() : TStreamProfile();
    const int32_t IntervalMin = FConfig ? P.JingleIntervalMin : 0;
    const bool OnAir = PlayerOnAir();
    TJingleGuard L(FJingleLock);
    // Every 10 s or so on air, the files of an automatic break are measured
    // ahead (once each), long before a break needs their lengths.
    if (OnAir && (IntervalMin > 0 || P.JingleEveryTracks > 0) && FScheduleTicks++ % 20 == 0)
        MeasureJinglesSoon(SelectAutoJingles(CartwallLoad(), P.JingleAutoSlots));
    const uint64_t Now = TickMs();
    if (!FJingles.TimeBreakDue(IntervalMin, OnAir, Now)) return;
    // Queued now, on air when the current track ends.
    FJingles.LastAutoTick = Now;
    QueueAutoJinglesFromConfig();
}

// ---- Track ends ---------------------------------------------------------------------

void TRuviaHttpServer::ForceJingleLocked(const std::string& APath) {
    if (!FPlayer) return;
    FPlayer->SetForceOnAirPath(APath);
    FPlayer->SetOverlay(APath, JingleTitle(APath));
}

void TRuviaHttpServer::ReleaseJingleProcLocked() {
    // The studio playback sounds to its end; only the handle is let go.
    TidyJingleTailsLocked();
    if (FJingleProc) FJingleTails.push_back(std::move(FJingleProc));
}

void TRuviaHttpServer::TidyJingleTailsLocked() {
    std::erase_if(FJingleTails, [](std::unique_ptr<TChildProcess>& P) {
        if (LocalAudioRunning(P)) return false;
        EndLocalAudio(P);
        return true;
    });
}

bool TRuviaHttpServer::HandleTrackEnding() {
    TJingleGuard L(FJingleLock);
    // A jingle started by hand is on its way to the encoder, and the track
    // it interrupts is ending meanwhile: the jingle is the next file.
    if (FJingles.Arming && FEngine && FEngine->TrackStartTick() == FJingles.ArmedTrackStart) return true;

    if (FJingles.OnAir) {
        // The jingle has ended: the next queued one follows directly.
        if (const std::string Next = FJingles.TakeNext(); !Next.empty()) {
            ForceJingleLocked(Next);
            AppendLog("Proxima vinheta: " + JingleTitle(Next));
            return true;
        }
        FJingles.OnAir = false;
        if (FPlayer) {
            FPlayer->ClearForceOnAirPath();
            FPlayer->ClearOverlay();
        }
        ReleaseJingleProcLocked();
        AppendLog("Sequencia de vinhetas terminou.");
        if (FJingles.AdvanceAfter) {
            // After a break the playlist moves to the track that comes next.
            FJingles.AdvanceAfter = false;
            FJingles.PendingBreak = false;
            return false;
        }
        return true; // after a jingle started by hand the interrupted track plays again
    }

    // A music track has ended.
    const int32_t EveryTracks = FConfig ? FConfig->Get().JingleEveryTracks : 0;
    if (FJingles.CountTrack(EveryTracks)) {
        AppendLog(FormatText("Agenda por faixas: %d musica(s) tocada(s).", FJingles.TracksSince));
        QueueAutoJinglesFromConfig();
    }
    if (FJingles.PendingBreak || !FJingles.Queue.empty()) {
        FJingles.PendingBreak = false;
        FJingles.AdvanceAfter = true;
        if (const std::string First = FJingles.TakeNext(); !First.empty()) {
            ForceJingleLocked(First);
            FJingles.OnAir = true;
            AppendLog("Break de vinhetas: " + JingleTitle(First));
            return true;
        }
    }
    return false;
}

// ---- Jingles started by hand --------------------------------------------------------

bool TRuviaHttpServer::PlayJingleFile(const std::string& APath) {
    if (APath.empty() || !FileExists(APath)) {
        AppendLog("Jingle: arquivo invalido");
        return false;
    }
    const std::string Title = JingleTitle(APath);
    bool Result = false;
    if (PlayerOnAir()) {
        // Measured before the lock: the engine's thread must not wait for it.
        const double Dur = JingleDuration(APath);
        std::string Armed;
        {
            TJingleGuard L(FJingleLock);
            FJingles.Queue.push_front(APath);
            if (!FJingles.OnAir) {
                FJingles.AdvanceAfter = false;
                Armed = ArmNextQueuedJingleLocked(Dur);
            } else {
                // It plays right after the jingle on air.
                Result = true;
                AppendLog("Vinheta na fila: " + Title);
            }
        }
        if (!Armed.empty()) Result = SwitchToArmedJingle(Armed);
    }

    // Studio playback, on air or not.
    std::unique_ptr<TChildProcess> Old;
    {
        TJingleGuard L(FJingleLock);
        Old = std::move(FJingleProc);
        ++FJingleStudioStarts;
    }
    EndLocalAudio(Old);
    if (FPlayer) FPlayer->SetOverlay(APath, Title);
    std::unique_ptr<TChildProcess> Proc;
    std::string Detail;
    const bool Local = StartLocalAudioProc(APath, Proc, Detail, 0, 100) && Proc;
    {
        TJingleGuard L(FJingleLock);
        --FJingleStudioStarts;
        if (Local) {
            EndLocalAudio(FJingleProc); // one started meanwhile by another request
            FJingleProc = std::move(Proc);
        }
    }
    if (Local) {
        Result = true;
        AppendLog("Jingle local: " + Title + " " + Detail);
    } else {
        EndLocalAudio(Proc);
        if (!Result) AppendLog("Jingle FALHOU: " + Detail);
    }
    return Result;
}

bool TRuviaHttpServer::StartNextQueuedJingle() {
    std::string First;
    {
        TJingleGuard L(FJingleLock);
        First = FJingles.PeekNext();
    }
    const double Dur = First.empty() ? 0 : JingleDuration(First);
    std::string Armed;
    {
        TJingleGuard L(FJingleLock);
        Armed = ArmNextQueuedJingleLocked(Dur);
    }
    return !Armed.empty() && SwitchToArmedJingle(Armed);
}

bool TRuviaHttpServer::PlayJingleOnAir(const std::string& APath) {
    const std::string Path = UsableJingle(APath);
    if (Path.empty() || !PlayerOnAir()) return false;
    const double Dur = JingleDuration(Path);
    {
        TJingleGuard L(FJingleLock);
        FJingles.Queue.push_front(Path);
        if (ArmNextQueuedJingleLocked(Dur).empty()) return false;
    }
    return SwitchToArmedJingle(Path);
}

std::string TRuviaHttpServer::ArmNextQueuedJingleLocked(double ADuration) {
    const std::string Path = FJingles.TakeNext();
    if (Path.empty() || !PlayerOnAir()) return std::string();
    ForceJingleLocked(Path);
    FJingles.OnAir = true;
    FJingles.Arming = true;
    FJingles.ArmedTrackStart = FEngine->TrackStartTick();
    // The jingle cuts in (no crossfade from the track); with its length known
    // the engine ends it as seamlessly as a track.
    FEngine->SetCurrentTrackDur(ADuration);
    FEngine->PrepareCrossfade("", 0);
    return Path;
}

bool TRuviaHttpServer::SwitchToArmedJingle(const std::string& APath) {
    TStreamEngine& E = *FEngine;
    const std::string Title = JingleTitle(APath);
    // A track change already waiting (the track on air is about to end)
    // takes the jingle at that end; otherwise the switch is made now.
    const bool Switched = !E.NeedPlayerRestart() && E.SwitchPlayerTrack();
    {
        TJingleGuard L(FJingleLock);
        FJingles.Arming = false;
    }
    if (Switched) {
        AppendLog("Vinheta no ar (solo): " + Title);
    } else {
        E.SetNeedPlayerRestart(true);
        AppendLog("Vinheta agendada no encoder: " + Title);
    }
    if (FPlayer) {
        try {
            FPlayer->NotifyExternalAdvance();
        } catch (...) {
        }
    }
    return true;
}

// ---- Tidying and cancelling -----------------------------------------------------------

void TRuviaHttpServer::ClearJingleIfDone() {
    TJingleGuard L(FJingleLock);
    TidyJingleTailsLocked();
    if (FJingles.OnAir || FJingleStudioStarts > 0 || !FPlayer || FPlayer->OverlayPath().empty()) return;
    if (LocalAudioRunning(FJingleProc)) return;
    FJingleProc.reset();
    FPlayer->ClearOverlay();
}

bool TRuviaHttpServer::AbortOnAirJingle(bool ClearQueue) {
    TJingleGuard L(FJingleLock);
    const bool WasOnAir = FJingles.OnAir;
    FJingles.OnAir = false;
    FJingles.AdvanceAfter = false;
    FJingles.PendingBreak = false;
    FJingles.Arming = false;
    FJingles.TracksSince = 0;
    if (ClearQueue) FJingles.Queue.clear();
    EndLocalAudio(FJingleProc);
    if (FPlayer) {
        FPlayer->ClearForceOnAirPath();
        FPlayer->ClearOverlay();
    }
    if (FEngine) {
        try {
            FEngine->PrepareCrossfade("", 0);
        } catch (...) {
        }
    }
    AppendLog("Vinheta no ar cancelada (comando do operador).");
    return WasOnAir;
}

// ---- The next entry on air ------------------------------------------------------------

bool TRuviaHttpServer::ResolveNextOnAir(std::string& APath, std::string& ATitle, std::string& AArtist,
                                        bool& AIsJingle) {
    TNextSources Src;
    Src.FirstAuto = [this] {
        std::string P;
        PeekFirstAutoJingle(P);
        return P;
    };
    if (FPlaylist) {
        Src.Current = [this] { return FPlaylist->Current(); };
        Src.AfterCurrent = [this] { return FPlaylist->PeekNext(); };
    }
    const int32_t EveryTracks = FConfig ? FConfig->Get().JingleEveryTracks : 0;
    TNextOnAir N;
    bool Found;
    {
        TJingleGuard L(FJingleLock);
        Found = ::ResolveNextOnAir(FJingles, EveryTracks, Src, N);
    }
    APath = N.Path;
    ATitle = N.Title;
    AArtist = N.Artist;
    AIsJingle = N.IsJingle;
    return Found;
}

void TRuviaHttpServer::RefreshUiNextPreview() {
    if (!FPlayer) return;
    std::string Path, Title, Artist;
    bool IsJingle = false;
    if (!ResolveNextOnAir(Path, Title, Artist, IsJingle)) {
        FPlayer->ClearUiNext();
        TJingleGuard L(FJingleLock);
        FUiNextCachePath.clear();
        FUiNextCacheDur = 0;
        return;
    }
    double Dur = 0;
    {
        TJingleGuard L(FJingleLock);
        if (SameText(Path, FUiNextCachePath) && FUiNextCacheDur > CKnownDurationSec) Dur = FUiNextCacheDur;
    }
    if (Dur <= 0 && FileExists(Path)) {
        // Measured without the lock, once per new preview file.
        if (FPlaylist) {
            if (!IsJingle) {
                const TPlaylistItem Next = FPlaylist->PeekNext();
                if (SameText(Next.Path, Path) && DurationKnown(Next.DurationSec)) Dur = Next.DurationSec;
            }
            if (Dur < CKnownDurationSec)
                Dur = IsJingle ? JingleDuration(Path) : TPlaylist::ProbeFileDuration(Path);
        }
        TJingleGuard L(FJingleLock);
        FUiNextCachePath = Path;
        FUiNextCacheDur = Dur;
    }
    FPlayer->SetUiNext(Path, Title, Artist, IsJingle, Dur);
}

// ---- Jingle lengths -------------------------------------------------------------------

namespace {
// The key of a file's measured length: a file replaced under the same name is
// measured again. Empty when the file cannot be read.
std::string DurationKey(const std::string& Path) {
    std::error_code Ec;
    const auto Size = std::filesystem::file_size(Path, Ec);
    if (Ec) return {};
    const auto Changed = std::filesystem::last_write_time(Path, Ec);
    if (Ec) return {};
    return Path + "|" + std::to_string(Size) + "|" + std::to_string(Changed.time_since_epoch().count());
}
} // namespace

double TRuviaHttpServer::JingleDuration(const std::string& APath) {
    return JingleDurationOf(APath, true);
}

double TRuviaHttpServer::KnownJingleDuration(const std::string& APath) {
    return JingleDurationOf(APath, false);
}

double TRuviaHttpServer::JingleDurationOf(const std::string& APath, bool MeasureNow) {
    const std::string Path = TrimText(APath);
    const std::string Key = DurationKey(Path);
    if (Key.empty()) return 0;
    {
        std::lock_guard<std::mutex> L(FJingleDurLock);
        if (auto It = FJingleDurs.find(Key); It != FJingleDurs.end()) return It->second;
    }
    if (!MeasureNow) {
        MeasureJinglesSoon({Path});
        return 0;
    }
    const double Dur = TPlaylist::ProbeFileDuration(Path);
    if (Dur > CKnownDurationSec) {
        std::lock_guard<std::mutex> L(FJingleDurLock);
        FJingleDurs[Key] = Dur;
    }
    return Dur;
}

std::string TRuviaHttpServer::JingleBreakJson() {
    const TStreamProfile P = FConfig ? FConfig->Get() : TStreamProfile();
    TJingleGuard L(FJingleLock);
    // Seconds until the time schedule is due (-1: no time schedule) and music
    // tracks still to end before the count schedule's break (-1: none).
    int64_t InSec = -1;
    if (P.JingleIntervalMin > 0) {
        const uint64_t Due = FJingles.LastAutoTick + JingleIntervalMs(P.JingleIntervalMin);
        const uint64_t Now = TickMs();
        InSec = Due > Now ? static_cast<int64_t>((Due - Now + 999) / 1000) : 0;
    }
    const int64_t Tracks =
        P.JingleEveryTracks > 0 ? std::max<int64_t>(0, P.JingleEveryTracks - FJingles.TracksSince) : -1;
    return TJsonObject()
        .Int("inSec", InSec)
        .Int("tracks", Tracks)
        .Bool("pending", FJingles.PendingBreak || !FJingles.Queue.empty())
        .Text();
}

void TRuviaHttpServer::MeasureJinglesSoon(const std::vector<std::string>& APaths) {
    if (APaths.empty()) return;
    std::lock_guard<std::mutex> L(FMeasureLock);
    FMeasureWanted.insert(FMeasureWanted.end(), APaths.begin(), APaths.end());
    if (!FMeasurer.joinable())
        FMeasurer = std::jthread([this](std::stop_token Stop) {
            std::unique_lock<std::mutex> L(FMeasureLock);
            while (FMeasureCv.wait(L, Stop, [this] { return !FMeasureWanted.empty(); })) {
                const std::vector<std::string> Paths = std::move(FMeasureWanted);
                FMeasureWanted.clear();
                L.unlock();
                for (const std::string& P : Paths)
                    if (!Stop.stop_requested()) JingleDuration(P); // a known one is only looked up
                L.lock();
            }
        });
    FMeasureCv.notify_all();
}
