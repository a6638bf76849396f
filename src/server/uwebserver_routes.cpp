// The API's route table, and the routes of the stream and the station profile:
// the profile and options documents, capture devices, listener figures,
// going on and off air, server checks, and opening the desktop's sound
// settings or a web address.
//
// Routes that change the profile or drive the engine hold the server's lock
// while they do, and take it before the engine's; a route that waits long
// (for a free source slot) waits without it, so that other clients are
// served meanwhile.
#include "server/uwebserver.h"

#include "base/utext.h"
#include "engine/ustats.h"
#include "engine/ustreamer.h"
#include "platform/uclock.h"
#include "platform/udevices.h"
#include "platform/uprocess.h"
#include "player/uplayer.h"
#include "playlist/uplaylist.h"
#include "profile/uconfig.h"
#include "server/udocuments.h"
#include "server/ukick.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace {
using TGuard = std::lock_guard<std::recursive_mutex>;

const char* COk = "{\"ok\":true}";

// {"ok":true|false,"detail":"..."}
std::string OkDetail(bool Ok, const std::string& Detail) {
    return TJsonObject().Bool("ok", Ok).Str("detail", Detail).MsgCode("detail", Detail).Text();
}

// How long a device listing is kept, in milliseconds.
constexpr uint64_t CDevicesKeptMs = 5000;

// How long /api/wait-connect waits for the source slot, in seconds.
constexpr int32_t CWaitForSourceSec = 60;

// The desktop's sound settings, on the page of the input devices where there
// is one: the first of these that is installed.
struct TOpener {
    const char* Exe;
    std::vector<std::string> Args;
};
const TOpener CSoundSettings[] = {
    {"pavucontrol", {"--tab=4"}},
    {"gnome-control-center", {"sound"}},
};

void OpenSoundSettings() {
    for (const TOpener& O : CSoundSettings)
        if (StartDetached(O.Exe, O.Args)) return;
}

// Only web addresses are handed to the desktop: the address is one argument
// of the opener and, starting with the scheme, never reads as an option.
bool IsWebAddress(const std::string& Url) {
    const std::string L = LowerText(Url);
    return L.rfind("http://", 0) == 0 || L.rfind("https://", 0) == 0;
}
} // namespace

// ---- Profile and options documents ---------------------------------------------

TStreamConfig& TRuviaHttpServer::Profile() const {
    if (!FConfig) throw std::runtime_error("perfil da estacao indisponivel");
    return *FConfig;
}

TStreamEngine& TRuviaHttpServer::Engine() const {
    if (!FEngine) throw std::runtime_error("motor de transmissao indisponivel");
    return *FEngine;
}

bool TRuviaHttpServer::PlayerOnAir() const {
    return FEngine && FEngine->UserWantLive() && FConfig && FConfig->Get().Source() == asPlayer;
}

std::string TRuviaHttpServer::ConfigToJson() const {
    return ::ConfigToJson(Profile().Get());
}

void TRuviaHttpServer::ConfigFromJson(const TRequestBody& Body) {
    Profile().Update([&](TStreamProfile& P) { ::ConfigFromJson(P, Body); });
}

std::string TRuviaHttpServer::SettingsToJson() const {
    return ::SettingsToJson(Profile().Get());
}

void TRuviaHttpServer::SettingsFromJson(const TRequestBody& Body) {
    Profile().Update([&](TStreamProfile& P) { ::SettingsFromJson(P, Body); });
}

// ---- Routes ----------------------------------------------------------------------

class TStreamRoutes {
  public:
    using TReq = const TWebRequest&;
    using TRes = TWebResponse&;

    static void ConfigGet(TRuviaHttpServer& S, TReq, TRes A) {
        TGuard L(S.FLock);
        A.Body = S.ConfigToJson();
    }

    static void ConfigPost(TRuviaHttpServer& S, TReq Q, TRes A) {
        TGuard L(S.FLock);
        S.ConfigFromJson(Q.Json());
        SaveProfile(S);
        S.AppendLog("Perfil salvo via UI web.");
        A.Body = COk;
    }

    static void SettingsGet(TRuviaHttpServer& S, TReq, TRes A) {
        TGuard L(S.FLock);
        A.Body = S.SettingsToJson();
    }

    static void SettingsPost(TRuviaHttpServer& S, TReq Q, TRes A) {
        {
            TGuard L(S.FLock);
            S.SettingsFromJson(Q.Json());
            SaveProfile(S);
            S.AppendLog("Opcoes do app salvas (idioma / inicializacao).");
            A.Body = S.SettingsToJson();
        }
        // The host reacts to the new options; the answer stands whatever it does.
        try {
            if (S.FOnSettingsChanged) S.FOnSettingsChanged();
        } catch (...) {
        }
    }

    static void Status(TRuviaHttpServer& S, TReq, TRes A) { A.Body = S.StatusJson(); }

    // One listing at a time, kept for a few seconds: a burst of requests
    // runs FFmpeg once.
    static void Devices(TRuviaHttpServer& S, TReq, TRes A) {
        // The capture devices, and the outputs that pre-listening can use:
        // listed for a few seconds at a time, one listing at once.
        const auto Array = [](const std::vector<std::string>& List) {
            std::string Doc = "[";
            for (size_t I = 0; I < List.size(); ++I)
                Doc += (I ? "," : "") + JsonQuoted(List[I]);
            return Doc + "]";
        };
        std::vector<std::string> Names, Outputs;
        {
            std::lock_guard<std::mutex> L(S.FDevicesLock);
            const std::string Ffmpeg = S.Profile().Get().FfmpegPath;
            if (S.FDevicesAt == 0 || TickMs() - S.FDevicesAt > CDevicesKeptMs || S.FDevicesFfmpeg != Ffmpeg) {
                S.FDevices.clear();
                S.FOutputs.clear();
                TAudioDeviceList::ListDShowAudioDevices(Ffmpeg, S.FDevices);
                TAudioDeviceList::ListAudioOutputs(Ffmpeg, S.FOutputs);
                // A message line in place of the list is for the capture list only.
                std::erase_if(S.FOutputs, [](const std::string& N) { return !N.empty() && N.front() == '('; });
                S.FDevicesAt = TickMs();
                S.FDevicesFfmpeg = Ffmpeg;
            }
            Names = S.FDevices;
            Outputs = S.FOutputs;
        }
        A.Body = "{\"devices\":" + Array(Names) + ",\"outputs\":" + Array(Outputs) + "}";
    }

    static void Listeners(TRuviaHttpServer& S, TReq, TRes A) {
        const TStreamStats St = TStatsFetcher::Fetch(&S.Profile());
        if (St.Ok)
            A.Body = TJsonObject()
                         .Bool("ok", true)
                         .Int("current", St.CurrentListeners)
                         .Int("unique", St.UniqueListeners)
                         .Int("peak", St.PeakListeners)
                         .Str("song", St.SongTitle)
                         .Int("streamStatus", St.StreamStatus)
                         .Text();
        else
            A.Body = ErrorDocument(St.ErrorMsg);
    }

    // Saves the profile (with the body applied, if any), starts the player
    // when it is the source, then goes on air. The player's start runs
    // without the lock.
    static void Start(TRuviaHttpServer& S, TReq Q, TRes A) {
        TStreamEngine& E = S.Engine();
        ApplyAndSave(S, Q);
        StartPlayerSource(S);
        TGuard L(S.FLock);
        A.Body = E.Start() ? COk : ErrorDocument(E.LastError());
    }

    static void Stop(TRuviaHttpServer& S, TReq, TRes A) {
        TStreamEngine& E = S.Engine();
        // Before the lock: a start holding it is cut short instead of waited for.
        E.RequestStop();
        TGuard L(S.FLock);
        E.SetUserWantLive(false);
        E.Stop();
        A.Body = COk;
    }

    // Checks the server with the body applied to the profile in memory; nothing is saved.
    static void Test(TRuviaHttpServer& S, TReq Q, TRes A) {
        TStreamEngine& E = S.Engine();
        TGuard L(S.FLock);
        S.ConfigFromJson(Q.Json());
        std::string Detail;
        const bool Ok = E.TestServer(Detail);
        A.Body = OkDetail(Ok, Detail);
    }

    static void Kick(TRuviaHttpServer& S, TReq, TRes A) {
        TGuard L(S.FLock);
        std::string Detail;
        const bool Ok = TryKickSource(S.Profile().Get(), Detail);
        S.AppendLog(Detail);
        A.Body = OkDetail(Ok, Detail);
    }

    // Saves the profile, waits (without the lock, up to a minute, or until
    // the server stops) for the server's source slot to become free, then
    // goes on air.
    static void WaitConnect(TRuviaHttpServer& S, TReq Q, TRes A) {
        const TRouteQuota::TTicket Place = S.FWaitQuota.Take();
        if (!Place.Held()) return TRuviaHttpServer::Busy(A);
        TStreamEngine& E = S.Engine();
        const std::stop_token Stop = S.FRequestStop.get_token();
        ApplyAndSave(S, Q);
        std::string Detail;
        const uint64_t Stops = E.StopCount();
        bool Ok = E.WaitForFreeSource(CWaitForSourceSec, Detail, Stop);
        if (Ok) {
            TGuard L(S.FLock);
            if (Stop.stop_requested() || E.StopCount() != Stops) {
                // The program is closing, or the operator pressed stop meanwhile:
                // no new broadcast now.
                Ok = false;
                Detail = "Espera cancelada.";
            } else if (!E.Start()) {
                Ok = false;
                Detail = E.LastError();
            }
        }
        if (Ok)
            A.Body = TJsonObject().Bool("ok", true).Str("detail", Detail).MsgCode("detail", Detail).Text();
        else
            A.Body = TJsonObject()
                         .Bool("ok", false)
                         .Str("error", E.LastError())
                         .Str("detail", Detail)
                         .MsgCode("error", E.LastError())
                         .MsgCode("detail", Detail)
                         .Text();
    }

    static void OpenSound(TRuviaHttpServer&, TReq, TRes A) {
        OpenSoundSettings();
        A.Body = COk;
    }

    // This desktop has no page of its own for the microphone's privacy: the
    // input devices of the sound settings are where the microphone is allowed.
    static void OpenPrivacy(TRuviaHttpServer&, TReq, TRes A) {
        OpenSoundSettings();
        A.Body = COk;
    }

    static void OpenUrl(TRuviaHttpServer& S, TReq Q, TRes A) {
        std::string Url = TrimText(Q.Json().Str("url"));
        if (Url.empty()) {
            const TStreamProfile P = S.Profile().Get();
            const std::string Host = TrimText(P.Host);
            if (!Host.empty()) Url = "http://" + Host + ":" + std::to_string(P.Port) + "/";
        }
        if (!IsWebAddress(Url)) {
            A.Body = ErrorDocument("url invalida");
            return;
        }
        StartDetached("xdg-open", {Url});
        A.Body = TJsonObject().Bool("ok", true).Str("url", Url).Text();
    }

  private:
    static void SaveProfile(TRuviaHttpServer& S) { S.Profile().SaveToIni(TStreamConfig::DefaultIniPath()); }

    // Under the lock: a profile document in Body, when there is one, then the save.
    static void ApplyAndSave(TRuviaHttpServer& S, TReq Q) {
        TGuard L(S.FLock);
        S.ConfigFromJson(Q.Json());
        SaveProfile(S);
    }

    // With the player as the source, the player starts before the engine
    // encodes its current file: its Play, then (with a playlist) the engine's
    // CurrentTrackDur := the playlist's EnsureDuration(CurrentIndex).
    static void StartPlayerSource(TRuviaHttpServer& S) {
        if (!S.FPlayer || S.Profile().Get().Source() != asPlayer) return;
        S.FPlayer->Play();
        if (S.FPlaylist)
            S.Engine().SetCurrentTrackDur(S.FPlaylist->EnsureDuration(S.FPlaylist->CurrentIndex()));
    }
};

void TRuviaHttpServer::AddRoute(const char* Path, const char* Method, const char* ContentType, TRouteFn Fn) {
    AddRoute(
        {Path, Method, ContentType, [this, Fn](const TWebRequest& Q, TWebResponse& A) { Fn(*this, Q, A); }});
}

void TRuviaHttpServer::BuildRoutes() {
    auto Add = [this](const char* Path, const char* Method, const char* Type, TRouteFn Fn) {
        AddRoute(Path, Method, Type, Fn);
    };
    using R = TStreamRoutes;

    // In dispatch order: the first route whose path and method match answers.
    Add("/api/config", "GET", CJsonUtf8, &R::ConfigGet);
    Add("/api/config", "POST", CJsonPlain, &R::ConfigPost);
    Add("/api/settings", "GET", CJsonUtf8, &R::SettingsGet);
    Add("/api/settings", "POST", CJsonUtf8, &R::SettingsPost);
    Add("/api/status", "GET", CJsonUtf8, &R::Status);
    Add("/api/devices", "GET", CJsonUtf8, &R::Devices);
    Add("/api/listeners", "GET", CJsonUtf8, &R::Listeners);
    // The playlist, file-system and library routes, in this order:
    // /api/playlist GET; /api/fs/drives GET; /api/fs/list GET;
    // /api/fs/pick-files POST; /api/fs/pick-folder POST; /api/playlist/add POST;
    // /api/playlist/add-many POST; /api/library GET; /api/library/folder POST;
    // /api/library/folder/remove POST; /api/library/last-path POST;
    // /api/playlists GET; /api/playlists/save POST; /api/playlists/load POST;
    // /api/playlists/delete POST; /api/playlist/remove POST;
    // /api/playlist/clear POST; /api/playlist/move POST; /api/playlist/select POST.
    BuildPlaylistRoutes();
    AddPickRoutes();
    AddPlayerStatusRoute();
    // The cue, effects and cart-wall routes, in this order:
    // /api/cue/play POST; /api/cue/stop POST; /api/effects GET;
    // /api/effects/set POST; /api/effects/play POST; /api/cartwall GET;
    // /api/cartwall/set POST; /api/cartwall/play POST.
    AddStudioRoutes();
    AddPlayerRoutes();
    Add("/api/start", "POST", CJsonUtf8, &R::Start);
    Add("/api/stop", "POST", CJsonPlain, &R::Stop);
    Add("/api/test", "POST", CJsonUtf8, &R::Test);
    Add("/api/kick", "POST", CJsonUtf8, &R::Kick);
    Add("/api/wait-connect", "POST", CJsonUtf8, &R::WaitConnect);
    Add("/api/open-sound", "POST", CJsonPlain, &R::OpenSound);
    Add("/api/open-privacy", "POST", CJsonPlain, &R::OpenPrivacy);
    Add("/api/open-url", "POST", CJsonUtf8, &R::OpenUrl);
}
