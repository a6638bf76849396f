// The automation player's transport: whether the playlist plays, is paused or
// stopped, the play clock of the current track, repeat and shuffle when a
// track ends, and what the web UI shows as playing now and coming next.
//
// The player puts nothing on air: off air it moves through the playlist by
// itself (its clock reaches the end of the track, or the local monitor ends);
// on air with the player as the source the streaming engine decides when a
// track ends (SuppressAutoAdvance) and the player follows
// (NotifyExternalAdvance, AlignClock). What it sounds is the local monitor on
// the studio's speakers (umonitor.h).
//
// There is no timer inside: the clock is computed from the tick counter on
// demand, and Tick runs whenever a status document is built.
//
// Threads: the request threads and the UI thread call it at the same time.
// Transport commands (play, pause, stop, moves) run one at a time; Tick never
// waits for one in progress (it then only moves the clock), so a status poll is
// never held up by a monitor start. The fields have a lock of their own, held
// only for their reading and writing, never while a process is started or a
// duration measured, and never while the playlist is called.
#pragma once

#include "player/umonitor.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class TPlaylist;
class TStreamConfig;
struct TPlaylistItem;

enum TPlayerState : int32_t { psIdle = 0, psPlaying = 1, psPaused = 2, psStopped = 3 };

class TAudioPlayer;
using TPlayerNotify = std::function<void(TAudioPlayer* Sender)>;

class TAudioPlayer {
  public:
    // Neither is owned; both outlive the player.
    TAudioPlayer(TPlaylist& APlaylist, const TStreamConfig& AConfig);
    // Stops the monitor.
    ~TAudioPlayer();
    TAudioPlayer(const TAudioPlayer&) = delete;
    TAudioPlayer& operator=(const TAudioPlayer&) = delete;

    // Starts or resumes the current item. True when it plays (or a jingle is
    // shown over it, which the transport leaves alone); false for an empty
    // playlist or a current file that does not exist.
    bool Play();
    // Freezes the clock and stops the monitor.
    void Pause();
    // Stops at position 0.
    void Stop();
    // Moves on by the repeat and shuffle rules and plays; false (and stopped)
    // on an empty playlist.
    bool Next();
    // The previous item, then Play; false on an empty playlist.
    bool Prev();
    // Makes AIndex current; plays it when playing, else only notifies.
    void SelectIndex(int32_t AIndex);
    // 0 off, 1 the whole list, 2 the current track; clamped; no notification.
    void SetRepeatMode(int32_t AValue);
    // The path of the playlist's current item (empty when none).
    std::string CurrentPath() const;

    // Moves the clock and, off air, moves on when the track is over.
    void Tick();
    // Sets the clock to a position reported by the engine (negative gives 0).
    void AlignClock(double APositionSec);
    // The engine has just started another file on air: a forced jingle, or the
    // playlist's current item. Follows it at position 0 with the monitor.
    void NotifyExternalAdvance();

    // A jingle or cart-wall sound shown as the now-playing entry.
    void SetOverlay(const std::string& APath, const std::string& ATitle);
    void ClearOverlay();
    // The file the engine must play next instead of the playlist's item (trimmed).
    void SetForceOnAirPath(const std::string& APath);
    void ClearForceOnAirPath();
    // The preview of the next entry chosen by the jingle logic.
    void SetUiNext(const std::string& APath, const std::string& ATitle, const std::string& AArtist,
                   bool AIsJingle, double ADuration);
    void ClearUiNext();

    // The player status document (it ticks first).
    std::string StatusJson();
    // Raises OnChange when assigned.
    void NotifyChange();

    TPlayerState State() const { return FState.load(); }
    TPlaylist& Playlist() const { return FPlaylist; }
    int32_t Volume() const { return FVolume.load(); }
    void SetVolume(int32_t V) { FVolume.store(V); }
    int32_t RepeatMode() const { return FRepeatMode.load(); }
    bool Shuffle() const { return FShuffle.load(); }
    void SetShuffle(bool V) { FShuffle.store(V); }
    std::string OverlayPath() const;
    std::string OverlayTitle() const;
    bool SuppressAutoAdvance() const { return FSuppressAutoAdvance.load(); }
    void SetSuppressAutoAdvance(bool V) { FSuppressAutoAdvance.store(V); }
    std::string ForceOnAirPath() const;
    // Set before the player is used; called outside every lock.
    TPlayerNotify OnChange;

    // The local monitor (its tools, its process), and the clock's values.
    TLocalMonitor& Monitor() { return FMonitor; }
    double PositionSec() const;
    double TrackDuration() const;

    // The text escaping of the status document: "\" and the quotation mark
    // get a backslash; control characters (which a file name may hold) are
    // written as \u00XX so that the document stays valid JSON.
    static std::string StatusEscape(const std::string& S);

  private:
    // The transport commands' bodies, run while FTransport is held.
    // AllowResume: a paused player resumes at its frozen position (a move to
    // another item starts that item from its beginning instead).
    bool PlayLocked(bool AllowResume);
    bool NextLocked();
    void StopLocked();
    // Starts the monitor; its result is the player's PlayOk.
    bool StartLocalPlay(const std::string& APath, double ASeekSec);
    void KillProcess() { FMonitor.KillProcess(); }
    // Starts measuring the item's duration in the background.
    void ProbeDurationInBackground(int32_t AIndex, const std::string& APath);

    TPlaylist& FPlaylist;
    const TStreamConfig& FConfig;
    TLocalMonitor FMonitor;
    // Transport commands one at a time (re-entrant: Tick and Next call Play).
    std::recursive_mutex FTransport;

    std::atomic<TPlayerState> FState{psIdle};
    std::atomic<int32_t> FVolume{100};
    std::atomic<int32_t> FRepeatMode{1};
    std::atomic<bool> FShuffle{false};
    std::atomic<bool> FSuppressAutoAdvance{false};

    mutable std::mutex FFields; // guards the fields below
    double FPositionSec = 0;
    uint64_t FStartedTick = 0;
    double FTrackDuration = 0;
    std::string FOverlayPath;
    std::string FOverlayTitle;
    uint64_t FOverlayStarted = 0;
    std::string FForceOnAirPath;
    std::string FUiNextPath, FUiNextTitle, FUiNextArtist;
    double FUiNextDur = 0;
    bool FUiNextJingle = false;
    bool FUiNextSet = false;
};
