// The player's routes: its status document, and play, pause, stop, next,
// previous, volume, shuffle and repeat.
//
// Off air they drive the player alone (and so the studio's monitor). With the
// player on air a move to another track is made in the live encoder: the
// crossfade is prepared from the track on air, the playlist moves, the engine
// switches to the new file and the player follows.
//
// These routes take no lock of the server's: the player, the playlist and the
// engine guard their own state.
#include "server/uwebserver.h"

#include "base/utext.h"
#include "engine/ustreamer.h"
#include "player/uplayer.h"
#include "playlist/uplaylist.h"

#include <algorithm>

namespace {
const char* COk = "{\"ok\":true}";
const char* CNoPlayer = "{\"ok\":false}";

} // namespace

class TPlayerRoutes {
  public:
    using TReq = const TWebRequest&;
    using TRes = TWebResponse&;

    static void Status(TRuviaHttpServer& S, TReq, TRes A) {
        // Finished studio sounds are tidied first.
        S.ClearJingleIfDone();
        S.ClearCueIfDone();
        TAudioPlayer* P = S.FPlayer;
        if (!P) {
            A.Body = "{\"state\":\"idle\",\"index\":-1,\"cue\":{\"active\":false}}";
            return;
        }
        // The document ticks the player: on air the engine decides when a
        // track ends, so the player must know before it ticks.
        const bool OnAir = S.PlayerOnAir();
        P->SetSuppressAutoAdvance(OnAir);
        if (OnAir && S.FEngine && S.FEngine->IsRunning() && P->OverlayPath().empty())
            P->AlignClock(S.FEngine->TrackElapsedSec());
        // The next entry on air, a jingle of a break included.
        S.RefreshUiNextPreview();
        std::string Doc = P->StatusJson();
        if (!Doc.empty() && Doc.back() == '}') Doc.pop_back();
        // A jingle's length, which the player does not know, and when the
        // next automatic break is due.
        const std::string Overlay = P->OverlayPath();
        if (!Overlay.empty()) Doc += ",\"jingleDuration\":" + FixedText(S.KnownJingleDuration(Overlay), 1);
        A.Body = Doc + ",\"cue\":" + S.CueJson() + ",\"jingleBreak\":" + S.JingleBreakJson() + "}";
    }

    static void Play(TRuviaHttpServer& S, TReq, TRes A) {
        A.Body = TJsonObject().Bool("ok", S.FPlayer && S.FPlayer->Play()).Text();
    }

    static void Pause(TRuviaHttpServer& S, TReq, TRes A) {
        if (S.FPlayer) S.FPlayer->Pause();
        A.Body = COk;
    }

    static void Stop(TRuviaHttpServer& S, TReq, TRes A) {
        if (S.FPlayer) S.FPlayer->Stop();
        A.Body = COk;
    }

    static void Next(TRuviaHttpServer& S, TReq, TRes A) {
        bool Ok = false;
        TAudioPlayer* P = S.FPlayer;
        if (S.PlayerOnAir() && S.FPlaylist) {
            TPlaylist& L = *S.FPlaylist;
            LeaveJingles(S);
            if (P && P->Shuffle() && L.GetCount() > 1) {
                Ok = L.JumpRandom();
            } else if (P) {
                if (P->RepeatMode() == 2) {
                    Ok = true; // the current track plays again
                } else {
                    Ok = L.Advance();
                    if (!Ok && P->RepeatMode() == 1 && L.GetCount() > 0) {
                        L.SetIndex(0);
                        Ok = true;
                    }
                }
            } else {
                Ok = L.Advance();
            }
            if (Ok) SwitchOnAir(S);
        } else {
            S.AbortOnAirJingle(true);
            Ok = P && P->Next();
        }
        A.Body = TJsonObject().Bool("ok", Ok).Text();
    }

    static void Prev(TRuviaHttpServer& S, TReq, TRes A) {
        bool Ok = false;
        if (S.PlayerOnAir() && S.FPlaylist) {
            LeaveJingles(S);
            Ok = S.FPlaylist->GoPrev();
            if (Ok) SwitchOnAir(S);
        } else {
            S.AbortOnAirJingle(true);
            Ok = S.FPlayer && S.FPlayer->Prev();
        }
        A.Body = TJsonObject().Bool("ok", Ok).Text();
    }

    static void Volume(TRuviaHttpServer& S, TReq Q, TRes A) {
        if (!S.FPlayer) {
            A.Body = CNoPlayer;
            return;
        }
        const int32_t V = Q.Json().Int("volume", -1);
        if (V >= 0) S.FPlayer->SetVolume(std::min(V, 100));
        A.Body = TJsonObject().Bool("ok", true).Int("volume", S.FPlayer->Volume()).Text();
    }

    static void Shuffle(TRuviaHttpServer& S, TReq, TRes A) {
        if (!S.FPlayer) {
            A.Body = CNoPlayer;
            return;
        }
        S.FPlayer->SetShuffle(!S.FPlayer->Shuffle());
        A.Body = TJsonObject().Bool("ok", true).Bool("shuffle", S.FPlayer->Shuffle()).Text();
    }

    static void Repeat(TRuviaHttpServer& S, TReq, TRes A) {
        if (!S.FPlayer) {
            A.Body = CNoPlayer;
            return;
        }
        // Off, the whole list, the current track, off again.
        const int32_t M = S.FPlayer->RepeatMode() + 1;
        S.FPlayer->SetRepeatMode(M > 2 ? 0 : M);
        const int32_t Now = S.FPlayer->RepeatMode();
        A.Body = TJsonObject().Bool("ok", true).Bool("repeat", Now > 0).Int("repeatMode", Now).Text();
    }

    // An operator's move on air: any jingle on air, queued or pending is
    // cancelled. A track on air fades into the coming one; a jingle on air
    // is cut (the playlist's current item is not what plays).
    static void LeaveJingles(TRuviaHttpServer& S) {
        if (!S.AbortOnAirJingle(true)) PrepareCrossfade(S);
    }

    // The crossfade of the coming switch starts from the track on air.
    static void PrepareCrossfade(TRuviaHttpServer& S) {
        const std::string From = S.FPlaylist->Current().Path;
        if (!From.empty()) S.FEngine->PrepareCrossfade(From, S.FEngine->TrackElapsedSec());
    }

    // The playlist has moved: the engine plays its current file, the player follows.
    static void SwitchOnAir(TRuviaHttpServer& S) {
        TStreamEngine& E = *S.FEngine;
        E.SetCurrentTrackDur(S.FPlaylist->EnsureDuration(S.FPlaylist->CurrentIndex()));
        // A switch that cannot be made now is completed by the stream timer.
        if (!E.SwitchPlayerTrack()) E.SetNeedPlayerRestart(true);
        if (S.FPlayer) S.FPlayer->NotifyExternalAdvance();
    }
};

void TRuviaHttpServer::PrepareOnAirSwitch() {
    TPlayerRoutes::LeaveJingles(*this);
}

void TRuviaHttpServer::SwitchOnAirTrack() {
    TPlayerRoutes::SwitchOnAir(*this);
}

void TRuviaHttpServer::AddPlayerStatusRoute() {
    AddRoute("/api/player/status", "GET", CJsonUtf8, &TPlayerRoutes::Status);
}

void TRuviaHttpServer::AddPlayerRoutes() {
    using R = TPlayerRoutes;
    AddRoute("/api/player/play", "POST", CJsonUtf8, &R::Play);
    AddRoute("/api/player/pause", "POST", CJsonPlain, &R::Pause);
    AddRoute("/api/player/stop", "POST", CJsonPlain, &R::Stop);
    AddRoute("/api/player/next", "POST", CJsonPlain, &R::Next);
    AddRoute("/api/player/prev", "POST", CJsonPlain, &R::Prev);
    AddRoute("/api/player/volume", "POST", CJsonUtf8, &R::Volume);
    AddRoute("/api/player/shuffle", "POST", CJsonUtf8, &R::Shuffle);
    AddRoute("/api/player/repeat", "POST", CJsonUtf8, &R::Repeat);
}
