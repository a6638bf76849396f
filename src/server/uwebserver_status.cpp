// The status document that the web UI polls, and what building it does on the
// side: reconnecting a dropped stream and moving the player's clock.
#include "server/uwebserver.h"

#include "base/umessages.h"
#include "base/utext.h"
#include "engine/ustreamer.h"
#include "platform/uclock.h"
#include "player/uplayer.h"
#include "profile/uconfig.h"

// ---- What comes from the engine ------------------------------------------------
//
// Everything the status document needs from the streaming engine is gathered
// here. Without an engine the document shows an idle station.

TRuviaHttpServer::TEngineStatusView TRuviaHttpServer::ReadEngineStatus() const {
    TEngineStatusView V;
    if (!FEngine) return V;
    TStreamEngine& E = *FEngine;
    const bool Switching = E.TrackSwitching();
    V.Live = E.IsRunning() || (E.UserWantLive() && Switching);
    const TStreamStatus S = E.Status();
    V.Connecting = S == ssConnecting && !Switching;
    if (Switching) {
        V.StatusText = "live";
    } else {
        // By the status ordinals: idle, connecting, live, error, stopping.
        static const char* const Names[] = {"idle", "connecting", "live", "error", "stopping"};
        V.StatusText = S >= ssIdle && S <= ssStopping ? Names[S] : "idle";
    }
    V.Uptime = E.UptimeText();
    V.Bytes = E.BytesSent();
    V.BytesText = E.BytesSentText();
    V.LastError = E.LastError();
    V.UserWantLive = E.UserWantLive();
    V.TrackSwitch = Switching;
    if (V.Live) V.Song = E.NowPlaying();
    return V;
}

void TRuviaHttpServer::AutoReconnect() {
    if (!FEngine) return;
    TStreamEngine& E = *FEngine;
    if (!E.UserWantLive() || E.IsRunning() || E.TrackSwitching() || E.NeedPlayerRestart()) return;
    if (!FConfig || !FConfig->Get().Reconnect) return;
    if (E.Status() != ssError) return;
    // Test and stamp in one step: of several polls at the same moment only
    // one reconnects, and the next one at least 8 s later.
    if (!E.ClaimAutoReconnect(TickMs(), CAutoReconnectEveryMs)) return;
    AppendLog("Reconectando ao servidor (auto)...");
    // Only while the operator still wants the station on air, decided under
    // the engine's lock: a stop that answered meanwhile is not undone.
    E.StartIfWanted();
}

void TRuviaHttpServer::AdvancePlayerClock() {
    if (!FPlayer) return;
    // On air the engine decides when a track ends; off air the player does.
    FPlayer->SetSuppressAutoAdvance(PlayerOnAir());
    FPlayer->Tick();
}

// ---- The document ------------------------------------------------------------------

std::string TRuviaHttpServer::StatusJson() {
    try {
        AutoReconnect();
    } catch (...) {
    }
    AdvancePlayerClock();
    ClearJingleIfDone();
    ClearCueIfDone();

    const TEngineStatusView E = ReadEngineStatus();

    std::string Ffmpeg, Host, ServerType;
    int32_t Port = 8000;
    if (FConfig) {
        const TStreamProfile P = FConfig->Get();
        Ffmpeg = P.FfmpegPath;
        Host = TrimText(P.Host);
        Port = P.Port;
        ServerType = P.ServerTypeToStr();
    }
    const std::string ServerUrl =
        Host.empty() ? std::string() : "http://" + Host + ":" + std::to_string(Port) + "/";

    std::vector<std::string> Lines;
    {
        std::lock_guard<std::mutex> L(FLogLock);
        size_t From = FLog.size() > CLogTail ? FLog.size() - CLogTail : 0;
        Lines.assign(FLog.begin() + static_cast<std::ptrdiff_t>(From), FLog.end());
    }
    // The lines as written, and beside them what each one is: its message's
    // code and argument, and whether it reports a fault.
    std::string Tail = "[", Events = "[";
    for (size_t I = 0; I < Lines.size(); ++I) {
        if (I) {
            Tail += ",";
            Events += ",";
        }
        Tail += JsonQuoted(Lines[I]);
        const std::string Msg = LogLineMessage(Lines[I]);
        const TMessageCode C = MessageCodeOf(Msg);
        // The argument may be a message of its own ("ERRO: " + the error).
        const TMessageCode A = C.Arg.empty() ? TMessageCode() : MessageCodeOf(C.Arg);
        Events += TJsonObject()
                      .Str("code", C.Code)
                      .Str("arg", C.Arg)
                      .Str("argCode", A.Code)
                      .Str("argArg", A.Arg)
                      .Bool("error", C.Code.empty() ? LooksLikeFault(Msg) : C.Error)
                      .Text();
    }
    Tail += "]";
    Events += "]";

    return TJsonObject()
        .Bool("live", E.Live)
        .Bool("connecting", E.Connecting)
        .Raw("statusText", "\"" + E.StatusText + "\"") // one of five fixed words
        .Str("uptime", E.Uptime)
        .Int("bytes", E.Bytes)
        .Str("bytesText", E.BytesText)
        .Str("lastError", E.LastError)
        .Str("ffmpeg", Ffmpeg)
        .Raw("listeners", "null")
        .Str("song", E.Song)
        .Str("host", Host)
        .Int("port", Port)
        .Str("serverType", ServerType)
        .Str("serverUrl", ServerUrl)
        .Bool("userWantLive", E.UserWantLive)
        .Bool("trackSwitch", E.TrackSwitch)
        .Raw("logTail", Tail)
        .Str("lastErrorCode", MessageCodeOf(E.LastError).Code)
        .Str("lastErrorArg", MessageCodeOf(E.LastError).Arg)
        .Raw("logEvents", Events)
        .Text();
}
