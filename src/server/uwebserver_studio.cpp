// The studio behind the control server: pre-listen (cue) on the studio's
// sound output, the effect pads (played in the studio, and mixed into the
// stream when the player is on air) and the cart wall, with their slot files
// and their routes.
//
// One lock (the studio lock) is held by each route and operation here, so a
// slot file is read, changed and written as one step, and the cue fields
// change together.
#include "server/uwebserver.h"

#include "base/utext.h"
#include "engine/ustreamer.h"
#include "platform/upaths.h"
#include "platform/uprocess.h"
#include "playlist/uplaylist.h"
#include "profile/uconfig.h"
#include "server/ulocalaudio.h"
#include "server/uslots.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

namespace {
using TStudioGuard = std::lock_guard<std::recursive_mutex>;

bool HasPath(const std::vector<std::string>& List, const std::string& Path) {
    return std::any_of(List.begin(), List.end(), [&](const std::string& S) { return SameText(S, Path); });
}

// A file an effects slot can hold: it exists, and its name has nothing the
// slot file uses to separate its entries (a line break, "|" or a tab).
bool UsableEffectFile(const std::string& Path) {
    return FileExists(Path) && Path.find_first_of("\r\n|\t") == std::string::npos;
}
} // namespace

// ---- Local playback ------------------------------------------------------------------

bool TRuviaHttpServer::StartLocalAudioProc(const std::string& APath, std::unique_ptr<TChildProcess>& Proc,
                                           std::string& Detail, int32_t AStartSec, int32_t AVolume,
                                           const std::string& Output) {
    const std::string FfmpegPath = FConfig ? FConfig->Get().FfmpegPath : std::string();
    const TLocalAudioTools Tools{ResolveFFplayExe(FfmpegPath), ResolveFFmpegExe(FfmpegPath)};
    return StartLocalAudio(Tools, APath, Proc, Detail, AStartSec, AVolume, Output);
}

// ---- Cue ------------------------------------------------------------------------------

void TRuviaHttpServer::ResetCueFields() {
    FCuePath.clear();
    FCueTitle.clear();
    FCueKind.clear();
    FCueStartSec = 0;
    FCueDuration = 0;
    FCueVolume = 100;
}

void TRuviaHttpServer::StopCue() {
    std::unique_ptr<TChildProcess> Old;
    {
        TStudioGuard L(FStudioLock);
        ++FCueGeneration; // a cue being started now is not wanted any more
        Old = std::move(FCueProc);
        ResetCueFields();
    }
    EndLocalAudio(Old);
}

void TRuviaHttpServer::ClearCueIfDone() {
    TStudioGuard L(FStudioLock);
    if (FCuePath.empty() || LocalAudioRunning(FCueProc)) return;
    EndLocalAudio(FCueProc);
    ResetCueFields();
}

bool TRuviaHttpServer::PlayCueFile(const std::string& APath, const std::string& AKind, int32_t AStartSec,
                                   int32_t ADuration, int32_t AVolume) {
    StopCue();
    if (APath.empty() || !FileExists(APath)) {
        AppendLog("Pre-escuta: arquivo invalido");
        return false;
    }
    uint64_t Generation;
    {
        TStudioGuard L(FStudioLock);
        Generation = FCueGeneration;
    }
    const int32_t StartSec = std::max<int32_t>(AStartSec, 0);
    const int32_t Vol = AVolume <= 0 ? 100 : std::min<int32_t>(AVolume, 100);
    std::string Kind = TrimText(AKind);
    if (Kind.empty()) Kind = "file";
    // The player's start check runs without the lock, which the documents need.
    std::unique_ptr<TChildProcess> Proc;
    std::string Detail;
    // Pre-listening plays on its own output when the profile names one.
    const std::string Output = FConfig ? FConfig->Get().CueOutput : std::string();
    if (StartLocalAudioProc(APath, Proc, Detail, StartSec, Vol, Output) && Proc) {
        TStudioGuard L(FStudioLock);
        if (Generation == FCueGeneration) {
            FCueProc = std::move(Proc);
            FCuePath = APath;
            FCueTitle = FileTitlePart(APath);
            FCueKind = Kind;
            FCueStartSec = StartSec;
            FCueDuration = std::max<int32_t>(ADuration, 0);
            FCueVolume = Vol;
            AppendLog("Pre-escuta [" + Kind + "]: " + FCueTitle + " (" + Detail + ")");
            return true;
        }
        Detail = "interrompida";
    }
    EndLocalAudio(Proc);
    AppendLog("Pre-escuta FALHOU: " + Detail);
    return false;
}

std::string TRuviaHttpServer::CueJson() {
    TStudioGuard L(FStudioLock);
    ClearCueIfDone();
    const bool Active = !FCuePath.empty();
    return TJsonObject()
        .Bool("active", Active)
        .Str("path", FCuePath)
        .Str("title", FCueTitle)
        .Str("kind", FCueKind)
        .Int("start", FCueStartSec)
        .Int("duration", FCueDuration)
        .Int("volume", FCueVolume)
        .Text();
}

// ---- Effects and jingles --------------------------------------------------------------

bool TRuviaHttpServer::PlayEffectFile(const std::string& APath) {
    if (APath.empty() || !FileExists(APath)) {
        AppendLog("Efeito: arquivo invalido");
        return false;
    }
    ReapStudioPlayers();
    // On air first: the studio's start check takes a while, the air must not
    // wait for it; nor do the documents, so it runs without the lock.
    const bool OnAir = PlayerOnAir() && FEngine->PlayEffectOnAir(APath);
    std::unique_ptr<TChildProcess> Proc;
    std::string Detail;
    const bool Local = StartLocalAudioProc(APath, Proc, Detail, 0, 100) && Proc;
    if (Local) {
        TStudioGuard L(FStudioLock);
        FEffectProcs.push_back(std::move(Proc));
    } else {
        EndLocalAudio(Proc);
    }

    const std::string Name = FileNamePart(APath);
    if (OnAir) {
        AppendLog("Efeito no ar (mixer) + estudio: " + Name + " " + Detail);
        return true;
    }
    if (Local) {
        AppendLog("Efeito so no estudio: " + Name + " " + Detail);
        return true;
    }
    AppendLog("Efeito FALHOU: " + Detail);
    return false;
}

void TRuviaHttpServer::KillEffectProcs() {
    TStudioGuard L(FStudioLock);
    for (size_t I = FEffectProcs.size(); I-- > 0;)
        EndLocalAudio(FEffectProcs[I]);
    FEffectProcs.clear();
    // The studio lock may be held while the jingle lock is taken, never the
    // other way round.
    std::lock_guard<std::recursive_mutex> J(FJingleLock);
    EndLocalAudio(FJingleProc);
    FJingleTails.clear();
}

void TRuviaHttpServer::ReapStudioPlayers() {
    std::vector<std::unique_ptr<TChildProcess>> Ended;
    {
        TStudioGuard L(FStudioLock);
        for (auto& P : FEffectProcs)
            if (!LocalAudioRunning(P)) Ended.push_back(std::move(P));
        std::erase_if(FEffectProcs, [](const std::unique_ptr<TChildProcess>& P) { return !P; });
        LocalAudioRunning(FCueProc); // reaps an ended one; the cue's fields stay for its document
    }
    {
        std::lock_guard<std::recursive_mutex> J(FJingleLock);
        TidyJingleTailsLocked();
        LocalAudioRunning(FJingleProc);
    }
    for (auto& P : Ended)
        EndLocalAudio(P);
}

void TRuviaHttpServer::ReaperThread(std::stop_token Stop) {
    std::mutex M;
    std::condition_variable_any Cv;
    std::unique_lock<std::mutex> L(M);
    while (!Stop.stop_requested()) {
        Cv.wait_for(L, Stop, std::chrono::milliseconds(250), [] { return false; });
        if (!Stop.stop_requested()) ReapStudioPlayers();
    }
}

// ---- Slot files -----------------------------------------------------------------------

TSlotMap TRuviaHttpServer::LoadSlots(const std::string& Path) const {
    std::string Notice;
    TSlotMap Map = LoadSlotFile(Path, &Notice);
    if (!Notice.empty()) AppendLog(Notice);
    return Map;
}

TSlotMap TRuviaHttpServer::EffectsLoad() const {
    return LoadSlots(FEffectsFile);
}

TSlotMap TRuviaHttpServer::CartwallLoad() const {
    return LoadSlots(FCartFile);
}

bool TRuviaHttpServer::EffectsSave(const TSlotMap& Map, std::string& Err) const {
    return SaveSlotFile(FEffectsFile, Map, Err);
}

bool TRuviaHttpServer::CartwallSave(const TSlotMap& Map, std::string& Err) const {
    return SaveSlotFile(FCartFile, Map, Err);
}

void TRuviaHttpServer::OfferEffectFiles(const TSlotMap& Map) {
    if (!FEngine) return;
    // The file a pad plays (its first) before the others.
    std::vector<std::string> Files, Others;
    for (const std::string& Line : Map.Lines()) {
        if (TSlotMap::IdOf(Line).empty()) continue;
        const std::vector<std::string> Paths = EffectsSplitPaths(TSlotMap::ValueOf(Line));
        for (size_t I = 0; I < Paths.size(); ++I)
            (I == 0 ? Files : Others).push_back(Paths[I]);
    }
    Files.insert(Files.end(), Others.begin(), Others.end());
    FEngine->SetEffectFiles(Files);
}

std::string TRuviaHttpServer::EffectsJson() const {
    return ::EffectsJson(EffectsLoad());
}

std::string TRuviaHttpServer::CartwallJson() const {
    return ::CartwallJson(CartwallLoad());
}

// ---- Routes ---------------------------------------------------------------------------

class TStudioRoutes {
  public:
    using TReq = const TWebRequest&;
    using TRes = TWebResponse&;

    static void CuePlay(TRuviaHttpServer& S, TReq Q, TRes A) {
        std::unique_lock<std::recursive_mutex> L(S.FStudioLock);
        const TRequestBody& B = Q.Json();
        std::string P = B.Path("path");
        const std::string Jingle = B.Str("jingle");
        const std::string Effect = B.Str("effect");
        const int32_t Index = B.Int("index", -1);
        std::string Kind = "file";
        int32_t D = B.Int("duration", 0);
        int32_t Start = B.Int("start", 0);
        const int32_t FromEnd = B.Int("fromEnd", 0);
        const int32_t V = B.Int("volume", 100);

        if (P.empty() && S.FPlaylist && Index >= 0 && Index < S.FPlaylist->GetCount()) {
            const TPlaylistItem Item = S.FPlaylist->GetItem(Index);
            P = Item.Path;
            Kind = "playlist";
            if (D <= 0 && DurationKnown(Item.DurationSec)) D = static_cast<int32_t>(Item.DurationSec);
        } else if (!Jingle.empty()) {
            Kind = "jingle";
            P = S.CartwallLoad().Value(Jingle);
        } else if (!Effect.empty()) {
            Kind = "effect";
            if (P.empty()) {
                const std::vector<std::string> Paths = EffectsSplitPaths(S.EffectsLoad().Value(Effect));
                if (!Paths.empty()) P = Paths.front();
            }
        } else if (!P.empty()) {
            Kind = B.Str("kind", "file");
        }
        // A lead from the end of a file of known duration.
        if (FromEnd >= 1 && Start <= 0) {
            if (D > FromEnd)
                Start = D - FromEnd;
            else if (D >= 1)
                Start = 0;
        }
        L.unlock();
        // The player starts without the lock; presses that come meanwhile
        // fold into the latest.
        auto Ok = std::make_shared<bool>(true);
        const bool Ran = S.FPresses.Run(
            "cue", [&S, P, Kind, Start, D, V, Ok] { *Ok = S.PlayCueFile(P, Kind, Start, D, V); });
        L.lock();
        if (!Ran)
            A.Body = TJsonObject().Bool("ok", true).Str("path", P).Str("kind", Kind).Text();
        else if (*Ok)
            A.Body = TJsonObject()
                         .Bool("ok", true)
                         .Str("title", S.FCueTitle)
                         .Str("path", S.FCuePath)
                         .Str("kind", S.FCueKind)
                         .Int("start", S.FCueStartSec)
                         .Int("duration", S.FCueDuration)
                         .Int("volume", S.FCueVolume)
                         .Text();
        else
            A.Body = ErrorDocument(P.empty() ? "sem arquivo" : "falha ao tocar pre-escuta");
    }

    static void CueStop(TRuviaHttpServer& S, TReq, TRes A) {
        S.StopCue();
        A.Body = "{\"ok\":true}";
    }

    static void Effects(TRuviaHttpServer& S, TReq, TRes A) {
        TStudioGuard L(S.FStudioLock);
        const TSlotMap Map = S.EffectsLoad();
        S.OfferEffectFiles(Map); // the file may have been edited by hand
        A.Body = ::EffectsJson(Map);
    }

    static void EffectsSet(TRuviaHttpServer& S, TReq Q, TRes A) {
        TStudioGuard L(S.FStudioLock);
        const TRequestBody& B = Q.Json();
        std::string Id;
        if (!SlotId(Q, Id, A)) return;
        TSlotMap Map = S.EffectsLoad();
        std::vector<std::string> List = EffectsSplitPaths(Map.Value(Id));
        const std::string Remove = B.Path("remove");
        if (B.Bool("clear", false)) {
            List.clear();
        } else if (!Remove.empty()) {
            std::erase_if(List, [&](const std::string& P) { return SameText(P, Remove); });
        } else if (B.Has("paths")) {
            for (const std::string& P : B.Paths("paths"))
                if (UsableEffectFile(P) && !HasPath(List, P)) List.push_back(P);
        } else {
            const std::string P = B.Path("path");
            if (P.empty()) {
                List.clear();
            } else if (!UsableEffectFile(P)) {
                A.Body = ErrorDocument("arquivo invalido");
                return;
            } else if (!HasPath(List, P)) {
                List.push_back(P);
            }
        }
        const std::string Value = EffectsJoinPaths(List);
        if (Value.empty())
            Map.Delete(Id);
        else
            Map.Set(Id, Value);
        if (SaveAndAnswer(S, Map, &TRuviaHttpServer::EffectsSave, &TRuviaHttpServer::EffectsJson, A))
            S.OfferEffectFiles(Map);
    }

    static void EffectsPlay(TRuviaHttpServer& S, TReq Q, TRes A) {
        std::string P = Q.Json().Path("path");
        if (P.empty()) {
            TStudioGuard L(S.FStudioLock);
            const std::vector<std::string> Paths =
                EffectsSplitPaths(S.EffectsLoad().Value(Q.Json().Str("id")));
            if (!Paths.empty()) P = Paths.front();
        }
        if (P.empty()) {
            A.Body = ErrorDocument("sem audio");
            return;
        }
        auto Ok = std::make_shared<bool>(true);
        S.FPresses.Run("effect\n" + P, [&S, P, Ok] { *Ok = S.PlayEffectFile(P); });
        if (*Ok)
            A.Body = TJsonObject().Bool("ok", true).Str("path", P).Bool("parallel", true).Text();
        else
            A.Body = ErrorDocument("falha ao tocar");
    }

    static void Cartwall(TRuviaHttpServer& S, TReq, TRes A) {
        TStudioGuard L(S.FStudioLock);
        A.Body = S.CartwallJson();
    }

    // The lengths of the cart wall's jingles that are known, {"id":seconds,...};
    // asking has the others measured in the background for a later look.
    static void CartwallLengths(TRuviaHttpServer& S, TReq, TRes A) {
        TSlotMap Map;
        {
            TStudioGuard L(S.FStudioLock);
            Map = S.CartwallLoad();
        }
        std::string Doc;
        for (const std::string& Line : Map.Lines()) {
            const std::string Id = TSlotMap::IdOf(Line);
            if (Id.empty()) continue;
            const double Sec = S.KnownJingleDuration(TSlotMap::ValueOf(Line));
            if (Sec > 0) Doc += (Doc.empty() ? "" : ",") + JsonQuoted(Id) + ":" + FixedText(Sec, 1);
        }
        A.Body = "{" + Doc + "}";
    }

    static void CartwallSet(TRuviaHttpServer& S, TReq Q, TRes A) {
        TStudioGuard L(S.FStudioLock);
        std::string Id;
        if (!SlotId(Q, Id, A)) return;
        TSlotMap Map = S.CartwallLoad();
        const std::string P = Q.Json().Path("path");
        if (P.empty()) {
            Map.Delete(Id);
        } else if (FileExists(P) && IsValidSlotValue(P)) {
            Map.Set(Id, P);
        } else {
            A.Body = ErrorDocument("arquivo invalido");
            return;
        }
        SaveAndAnswer(S, Map, &TRuviaHttpServer::CartwallSave, &TRuviaHttpServer::CartwallJson, A);
    }

    // The jingle goes to the jingle sequencing, which may switch the encoder:
    // the studio lock is not held meanwhile.
    static void CartwallPlay(TRuviaHttpServer& S, TReq Q, TRes A) {
        std::string P;
        {
            TStudioGuard L(S.FStudioLock);
            P = S.CartwallLoad().Value(Q.Json().Str("id"));
        }
        if (P.empty()) {
            A.Body = ErrorDocument("sem audio");
            return;
        }
        auto Ok = std::make_shared<bool>(true);
        S.FPresses.Run("jingle\n" + P, [&S, P, Ok] { *Ok = S.PlayJingleFile(P); });
        if (*Ok)
            A.Body = TJsonObject().Bool("ok", true).Str("path", P).Text();
        else
            A.Body = ErrorDocument("falha ao tocar");
    }

  private:
    // The slot id of a change; false (and the refusal answered) when there
    // is none, or one the slot file cannot hold.
    static bool SlotId(TReq Q, std::string& Id, TRes A) {
        Id = Q.Json().Str("id");
        if (Id.empty())
            A.Body = ErrorDocument("id vazio");
        else if (!IsValidSlotId(Id))
            A.Body = ErrorDocument("id invalido");
        else
            return true;
        return false;
    }

    // Writes the slot file; the document read back from it, or the reason
    // the change could not be kept (false).
    static bool SaveAndAnswer(TRuviaHttpServer& S, const TSlotMap& Map,
                              bool (TRuviaHttpServer::*Save)(const TSlotMap&, std::string&) const,
                              std::string (TRuviaHttpServer::*Doc)() const, TRes A) {
        std::string Err;
        if (!(S.*Save)(Map, Err)) {
            S.AppendLog("Slots: " + Err);
            A.Body = ErrorDocument(Err);
            return false;
        }
        A.Body = TJsonObject().Bool("ok", true).Raw("items", (S.*Doc)()).Text();
        return true;
    }
};

void TRuviaHttpServer::AddStudioRoutes() {
    using R = TStudioRoutes;
    AddRoute("/api/cue/play", "POST", CJsonUtf8, &R::CuePlay);
    AddRoute("/api/cue/stop", "POST", CJsonPlain, &R::CueStop);
    AddRoute("/api/effects", "GET", CJsonUtf8, &R::Effects);
    AddRoute("/api/effects/set", "POST", CJsonUtf8, &R::EffectsSet);
    AddRoute("/api/effects/play", "POST", CJsonUtf8, &R::EffectsPlay);
    AddRoute("/api/cartwall", "GET", CJsonUtf8, &R::Cartwall);
    AddRoute("/api/cartwall/lengths", "GET", CJsonUtf8, &R::CartwallLengths);
    AddRoute("/api/cartwall/set", "POST", CJsonUtf8, &R::CartwallSet);
    AddRoute("/api/cartwall/play", "POST", CJsonUtf8, &R::CartwallPlay);
}
