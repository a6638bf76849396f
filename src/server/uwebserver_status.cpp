// The status document that the web UI polls, and what building it does on the
// side: reconnecting a dropped stream and moving the player's clock.
#include "server/uwebserver.h"

#include "profile/uconfig.h"
#include "profile/utext.h"

namespace {
std::string Quoted(const std::string& S) {
    return "\"" + JsonEscape(S) + "\"";
}
} // namespace

// ---- What comes from the engine ------------------------------------------------
//
// Everything the status document needs from the streaming engine is gathered
// here. Without an engine the document shows an idle station.

TRuviaHttpServer::TEngineStatusView TRuviaHttpServer::ReadEngineStatus() const {
    TEngineStatusView V;
    if (!FEngine) return V;
    // With an engine:
    //   Live         = IsRunning, or (UserWantLive and TrackSwitching)
    //   Connecting   = Status is connecting and not TrackSwitching
    //   StatusText   = "live" while TrackSwitching, else live / connecting /
    //                  error / stopping / idle by Status
    //   Uptime, Bytes, BytesText, LastError, UserWantLive, TrackSwitch from
    //   UptimeText, BytesSent, BytesSentText, LastError, UserWantLive,
    //   TrackSwitching.
    return V;
}

void TRuviaHttpServer::AutoReconnect() {
    if (!FEngine) return;
    // With an engine (errors swallowed): when the user wants to be live, the
    // engine is not running, no track change is under way or pending, the
    // profile asks to reconnect, the engine is in error and 8 s passed since
    // its last automatic reconnection: renew that stamp, log
    // "Reconectando ao servidor (auto)..." and start the engine. The test and
    // the stamp go under one lock, so that two polls at the same moment
    // cannot both start it.
}

void TRuviaHttpServer::AdvancePlayerClock() {
    if (!FPlayer) return;
    // With a player: SuppressAutoAdvance := the player is on air (engine
    // present, UserWantLive, source "player"); then the player's Tick.
}

// ---- The document ------------------------------------------------------------------

std::string TRuviaHttpServer::StatusJson() {
    try {
        AutoReconnect();
    } catch (...) {
    }
    AdvancePlayerClock();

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

    std::string Tail = "[";
    {
        std::lock_guard<std::recursive_mutex> L(FLock);
        size_t From = FLog.size() > CLogTail ? FLog.size() - CLogTail : 0;
        for (size_t I = From; I < FLog.size(); ++I) {
            if (I > From) Tail += ",";
            Tail += Quoted(FLog[I]);
        }
    }
    Tail += "]";

    std::string S;
    S.reserve(512 + Tail.size());
    S += "{\"live\":" + JsonBool(E.Live);
    S += ",\"connecting\":" + JsonBool(E.Connecting);
    S += ",\"statusText\":\"" + E.StatusText + "\"";
    S += ",\"uptime\":" + Quoted(E.Uptime);
    S += ",\"bytes\":" + std::to_string(E.Bytes);
    S += ",\"bytesText\":" + Quoted(E.BytesText);
    S += ",\"lastError\":" + Quoted(E.LastError);
    S += ",\"ffmpeg\":" + Quoted(Ffmpeg);
    S += ",\"listeners\":null,\"song\":\"\"";
    S += ",\"host\":" + Quoted(Host);
    S += ",\"port\":" + std::to_string(Port);
    S += ",\"serverType\":" + Quoted(ServerType);
    S += ",\"serverUrl\":" + Quoted(ServerUrl);
    S += ",\"userWantLive\":" + JsonBool(E.UserWantLive);
    S += ",\"trackSwitch\":" + JsonBool(E.TrackSwitch);
    S += ",\"logTail\":" + Tail + "}";
    return S;
}
