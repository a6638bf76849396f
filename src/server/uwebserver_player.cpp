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

#include "engine/ustreamer.h"
#include "player/uplayer.h"
#include "playlist/uplaylist.h"

#include <algorithm>

namespace {
const char* COk = "{\"ok\":true}";
const char* CNoPlayer = "{\"ok\":false}";

// The engine's switch to the playlist's current file; false when it could not
// be made now (the stream timer then completes it).
template <typename TEngine> bool SwitchPlayerTrackOf(TEngine& E) {
    if constexpr (requires { E.SwitchPlayerTrack(); })
        return E.SwitchPlayerTrack();
    else
        return false;
}
} // namespace

class TPlayerRoutes {
  public:
    using TReq = const TWebRequest&;
    using TRes = TWebResponse&;

    static void Status(TRuviaHttpServer& S, TReq, TRes A) {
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
        std::string Doc = P->StatusJson();
        if (!Doc.empty() && Doc.back() == '}') Doc.pop_back();
        A.Body = Doc + ",\"cue\":" + CueJson() + "}";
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
            PrepareCrossfade(S);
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
            Ok = P && P->Next();
        }
        A.Body = TJsonObject().Bool("ok", Ok).Text();
    }

    static void Prev(TRuviaHttpServer& S, TReq, TRes A) {
        bool Ok = false;
        if (S.PlayerOnAir() && S.FPlaylist) {
            PrepareCrossfade(S);
            Ok = S.FPlaylist->GoPrev();
            if (Ok) SwitchOnAir(S);
        } else {
            Ok = S.FPlayer && S.FPlayer->Prev();
        }
        A.Body = TJsonObject().Bool("ok", Ok).Text();
    }

    static void Volume(TRuviaHttpServer& S, TReq Q, TRes A) {
        if (!S.FPlayer) {
            A.Body = CNoPlayer;
            return;
        }
        const int32_t V = JsonGetInt(Q.Body, "volume", -1);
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

  private:
    // The pre-listening state: nothing pre-listens.
    static std::string CueJson() {
        return TJsonObject()
            .Bool("active", false)
            .Str("path", "")
            .Str("title", "")
            .Str("kind", "")
            .Int("start", 0)
            .Int("duration", 0)
            .Int("volume", 100)
            .Text();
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
        if (!SwitchPlayerTrackOf(E)) E.SetNeedPlayerRestart(true);
        if (S.FPlayer) S.FPlayer->NotifyExternalAdvance();
    }
};

void TRuviaHttpServer::AddPlayerStatusRoute() {
    AddRoute({"/api/player/status", "GET", CJsonUtf8,
              [this](const TWebRequest& Q, TWebResponse& A) { TPlayerRoutes::Status(*this, Q, A); }});
}

void TRuviaHttpServer::AddPlayerRoutes() {
    using TFn = void (*)(TRuviaHttpServer&, const TWebRequest&, TWebResponse&);
    auto Add = [this](const char* Path, const char* Type, TFn Fn) {
        AddRoute(
            {Path, "POST", Type, [this, Fn](const TWebRequest& Q, TWebResponse& A) { Fn(*this, Q, A); }});
    };
    using R = TPlayerRoutes;
    Add("/api/player/play", CJsonUtf8, &R::Play);
    Add("/api/player/pause", CJsonPlain, &R::Pause);
    Add("/api/player/stop", CJsonPlain, &R::Stop);
    Add("/api/player/next", CJsonPlain, &R::Next);
    Add("/api/player/prev", CJsonPlain, &R::Prev);
    Add("/api/player/volume", CJsonUtf8, &R::Volume);
    Add("/api/player/shuffle", CJsonUtf8, &R::Shuffle);
    Add("/api/player/repeat", CJsonUtf8, &R::Repeat);
}
