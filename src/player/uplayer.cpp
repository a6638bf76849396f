/*
 * Drives a playlist's transport and keeps a clock of the playing position, while a TLocalMonitor
 * plays the same file so the studio hears it. Transport commands hold the recursive FTransport
 * lock and call the Locked variants, which call each other. FFields guards the clock, durations,
 * overlay, forced path and the UI's next entry; state, repeat, shuffle and volume are atomics.
 * Tick, run by each StatusJson, updates the position and moves on at the track's end or when the
 * monitor finishes, unless auto-advance is suppressed and an outside engine reports each change
 * through NotifyExternalAdvance.
 */
#include "player/uplayer.h"

#include "base/utext.h"
#include "platform/uclock.h"
#include "platform/upaths.h"
#include "playlist/ujsontext.h"
#include "playlist/uplaylist.h"

#include <cmath>
#include <thread>

namespace {
// Seconds since a tick counter value.
double SecondsSince(uint64_t Tick) {
    // A tick later than now counts as no time passed; for example, Tick 5000 and Now 7500 give 2.5
    // seconds.
    const uint64_t Now = TickMs();
    return Now >= Tick ? static_cast<double>(Now - Tick) / 1000.0 : 0.0;
}

// The tick counter value at which a track played APositionSec ago started.
uint64_t TickAtPosition(double APositionSec) {
    const uint64_t Now = TickMs();
    // For example, 12.3 seconds at Now 100000 gives Back 12300 and a start of 87700; a position
    // longer than the counter clamps to 0.
    const uint64_t Back = static_cast<uint64_t>(std::llround(APositionSec * 1000.0));
    return Back < Now ? Now - Back : 0;
}

// Any state not named below, idle included, reads as "idle" in the status document.
const char* StateWord(TPlayerState S) {
    switch (S) {
    case psPlaying:
        return "playing";
    case psPaused:
        return "paused";
    case psStopped:
        return "stopped";
    default:
        return "idle";
    }
}
} // namespace

TAudioPlayer::TAudioPlayer(TPlaylist& APlaylist, const TStreamConfig& AConfig)
    : FPlaylist(APlaylist), FConfig(AConfig), FMonitor(AConfig) {}

TAudioPlayer::~TAudioPlayer() {
    try {
        KillProcess();
    } catch (...) {
    }
}

// ---- Transport ------------------------------------------------------------------

bool TAudioPlayer::Play() {
    std::lock_guard<std::recursive_mutex> T(FTransport);
    return PlayLocked(true);
}

// Needs FTransport held. With an overlay set it changes nothing and reports success; with no
// current item it starts at index 0; an empty playlist or a missing file gives false without
// touching state.
bool TAudioPlayer::PlayLocked(bool AllowResume) {
    // While a jingle is the now-playing entry the transport leaves the playlist alone.
    if (!OverlayPath().empty()) return true;

    if (!FPlaylist.HasCurrent()) {
        if (FPlaylist.GetCount() == 0) return false;
        FPlaylist.SetIndex(0);
    }
    const int32_t Index = FPlaylist.CurrentIndex();
    const TPlaylistItem Item = FPlaylist.Current();
    if (Item.Path.empty() || !FileExists(Item.Path)) return false;

    // The same track already playing: nothing to do.
    if (FState.load() == psPlaying && FMonitor.PlayOk() && SamePath(FMonitor.LocalPath(), Item.Path) &&
        FMonitor.Running())
        return true;

    // A duration below CKnownDurationSec counts as unknown and a probe is started; Tick later
    // adopts a measured duration from the playlist.
    if (Item.DurationSec < CKnownDurationSec) ProbeDurationInBackground(Index, Item.Path);
    double ResumeFrom = 0;
    {
        std::lock_guard<std::mutex> L(FFields);
        FTrackDuration = Item.DurationSec;
        // Only a resume keeps the frozen position; any other start, Next and Prev while paused
        // included, begins at 0.
        if (AllowResume && FState.load() == psPaused)
            ResumeFrom = FPositionSec;
        else
            FPositionSec = 0;
    }

    // Without a monitor tool the clock still runs; a file that the tool
    // cannot play stops the player (it would otherwise play silence forever).
    if (!StartLocalPlay(Item.Path, ResumeFrom) && FMonitor.EndedAtStart()) {
        FState.store(psStopped);
        {
            std::lock_guard<std::mutex> L(FFields);
            FPositionSec = 0;
            FStartedTick = 0;
        }
        NotifyChange();
        return false;
    }

    {
        std::lock_guard<std::mutex> L(FFields);
        // The 0.4 second threshold matches the monitor's own seek threshold, so the clock is
        // backdated only when the audio also seeks.
        FStartedTick = ResumeFrom > 0.4 ? TickAtPosition(ResumeFrom) : TickMs();
    }
    FState.store(psPlaying);
    NotifyChange();
    return true;
}

void TAudioPlayer::Pause() {
    std::lock_guard<std::recursive_mutex> T(FTransport);
    // Only a playing track is paused, its position frozen from the clock before the monitor is
    // killed. A paused player stays as it is; a stopped or idle one only loses any monitor, with
    // no state change or notification.
    const TPlayerState S = FState.load();
    if (S == psPlaying) {
        {
            std::lock_guard<std::mutex> L(FFields);
            FPositionSec = SecondsSince(FStartedTick);
        }
        KillProcess();
        FState.store(psPaused);
        NotifyChange();
    } else if (S != psPaused) {
        KillProcess();
    }
}

void TAudioPlayer::Stop() {
    std::lock_guard<std::recursive_mutex> T(FTransport);
    StopLocked();
}

void TAudioPlayer::StopLocked() {
    KillProcess();
    FState.store(psStopped);
    {
        std::lock_guard<std::mutex> L(FFields);
        FPositionSec = 0;
        FStartedTick = 0;
    }
    NotifyChange();
}

bool TAudioPlayer::Next() {
    std::lock_guard<std::recursive_mutex> T(FTransport);
    return NextLocked();
}

bool TAudioPlayer::NextLocked() {
    // Repeat one: the same item again (left running when it still plays).
    if (FRepeatMode.load() == 2) return PlayLocked(true);
    const auto Move = [this] {
        return FShuffle.load() && FPlaylist.GetCount() >= 2 ? FPlaylist.JumpRandom() : FPlaylist.Advance();
    };
    bool Moved = Move();
    // Items found unplayable are passed over; when every one is, nothing plays.
    for (int32_t Left = FPlaylist.GetCount(); Moved && FPlaylist.Current().State == TItemState::Unplayable;
         --Left)
        Moved = Left > 1 && Move();
    if (!Moved) {
        StopLocked();
        return false;
    }
    // Another track starts from its beginning, also when the player was paused.
    return PlayLocked(false);
}

bool TAudioPlayer::Prev() {
    std::lock_guard<std::recursive_mutex> T(FTransport);
    // With no previous item nothing changes and false is returned.
    if (!FPlaylist.GoPrev()) return false;
    return PlayLocked(false);
}

void TAudioPlayer::SelectIndex(int32_t AIndex) {
    std::lock_guard<std::recursive_mutex> T(FTransport);
    FPlaylist.SetIndex(AIndex);
    // A new selection restarts the monitor only while playing; paused or stopped, the selection
    // just moves and listeners are told.
    if (FState.load() == psPlaying)
        PlayLocked(false);
    else
        NotifyChange();
}

void TAudioPlayer::SetRepeatMode(int32_t AValue) {
    // Clamped to 0..2, so -1 gives 0 and 5 gives 2; 2 is repeat one in NextLocked.
    FRepeatMode.store(AValue < 0 ? 0 : AValue > 2 ? 2 : AValue);
}

std::string TAudioPlayer::CurrentPath() const {
    return FPlaylist.Current().Path;
}

// ---- Clock ------------------------------------------------------------------------

void TAudioPlayer::Tick() {
    // The clock part runs without FTransport, so every status poll updates the position even while
    // a command is in progress.
    if (FState.load() != psPlaying) return;
    const double Measured = FPlaylist.Current().DurationSec;

    double Elapsed, Duration;
    {
        std::lock_guard<std::mutex> L(FFields);
        // A duration measured meanwhile replaces an unknown one once the playlist has it.
        if (FTrackDuration < CKnownDurationSec && Measured > CKnownDurationSec) FTrackDuration = Measured;
        Elapsed = SecondsSince(FStartedTick);
        FPositionSec = Elapsed;
        Duration = FTrackDuration;
        // The engine drives: the clock stops at the end of the track.
        if (FSuppressAutoAdvance.load() && Duration > 1.0 && FPositionSec > Duration) FPositionSec = Duration;
    }
    // With an engine driving, an ended monitor is only released; the track never moves on from
    // here.
    if (FSuppressAutoAdvance.load()) {
        FMonitor.ReleaseIfEnded();
        return;
    }

    // Moving on is a transport command: a status poll that meets one in
    // progress leaves the decision to the next poll.
    std::unique_lock<std::recursive_mutex> T(FTransport, std::try_to_lock);
    // The state is checked again under the lock, since the command that held it may have stopped
    // or paused the player.
    if (!T.owns_lock() || FState.load() != psPlaying) return;

    // Durations of one second or less count as unknown and leave the end to the monitor. The 0.15
    // second margin ends a 180 second track once 179.85 seconds have passed.
    if (Duration > 1.0 && Elapsed >= Duration - 0.15) {
        {
            std::lock_guard<std::mutex> L(FFields);
            FPositionSec = Duration;
        }
        NextLocked();
        return;
    }

    bool WasOk = false;
    // Nothing to decide while the monitor still runs or none was started, as when no tool exists;
    // the clock then runs on to the duration.
    if (!FMonitor.ReleaseIfEnded(&WasOk)) return;
    if (WasOk && Elapsed >= 2.0) {
        // The monitor finished the file: the track is over.
        NextLocked();
    } else {
        // The monitor died within its first two seconds: the file does not play.
        FState.store(psStopped);
        {
            std::lock_guard<std::mutex> L(FFields);
            FPositionSec = 0;
        }
        NotifyChange();
    }
}

void TAudioPlayer::AlignClock(double APositionSec) {
    // The negated test also turns NaN into 0.
    if (!(APositionSec > 0)) APositionSec = 0;
    std::lock_guard<std::mutex> L(FFields);
    FPositionSec = APositionSec;
    FStartedTick = TickAtPosition(APositionSec);
}

void TAudioPlayer::NotifyExternalAdvance() {
    // A forced file that exists wins over the playlist: it becomes the overlay, with an unknown
    // duration, and plays from its start. It is not cleared here, so every external advance plays
    // it again until ClearForceOnAirPath.
    const std::string Forced = ForceOnAirPath();
    if (!Forced.empty() && FileExists(Forced)) {
        std::lock_guard<std::recursive_mutex> T(FTransport);
        {
            std::lock_guard<std::mutex> L(FFields);
            FOverlayPath = Forced;
            FOverlayTitle = TPlaylist::TitleFromPath(Forced);
            FOverlayStarted = TickMs();
            FTrackDuration = 0;
            FPositionSec = 0;
            FStartedTick = TickMs();
        }
        FMonitor.SetPlayOk(false);
        FState.store(psPlaying);
        StartLocalPlay(Forced, 0);
        NotifyChange();
        return;
    }

    ClearOverlay();
    // Measuring may take a couple of seconds: no lock is held meanwhile.
    const int32_t Index = FPlaylist.CurrentIndex();
    const TPlaylistItem Item = FPlaylist.Current();
    double Duration = Item.DurationSec;
    if (Duration < CKnownDurationSec) Duration = FPlaylist.EnsureDuration(Index);

    std::lock_guard<std::recursive_mutex> T(FTransport);
    {
        std::lock_guard<std::mutex> L(FFields);
        FTrackDuration = Duration;
        FPositionSec = 0;
        FStartedTick = TickMs();
    }
    FMonitor.SetPlayOk(false);
    FState.store(psPlaying);
    // A missing file still counts as playing: the clock runs while no monitor plays.
    if (!Item.Path.empty() && FileExists(Item.Path))
        StartLocalPlay(Item.Path, 0);
    else
        KillProcess();
    NotifyChange();
}

// ---- Overlay, forced file, preview ----------------------------------------------------

void TAudioPlayer::SetOverlay(const std::string& APath, const std::string& ATitle) {
    {
        // Only the status changes; the transport and monitor are left alone, but PlayLocked does
        // nothing while an overlay is set.
        std::lock_guard<std::mutex> L(FFields);
        FOverlayPath = APath;
        FOverlayTitle = ATitle;
        FOverlayStarted = TickMs();
    }
    NotifyChange();
}

void TAudioPlayer::ClearOverlay() {
    {
        std::lock_guard<std::mutex> L(FFields);
        // Nothing set means nothing to notify, so repeated clears send no change.
        if (FOverlayPath.empty() && FOverlayTitle.empty()) return;
        FOverlayPath.clear();
        FOverlayTitle.clear();
        FOverlayStarted = 0;
    }
    NotifyChange();
}

std::string TAudioPlayer::OverlayPath() const {
    std::lock_guard<std::mutex> L(FFields);
    return FOverlayPath;
}

std::string TAudioPlayer::OverlayTitle() const {
    std::lock_guard<std::mutex> L(FFields);
    return FOverlayTitle;
}

void TAudioPlayer::SetForceOnAirPath(const std::string& APath) {
    std::lock_guard<std::mutex> L(FFields);
    FForceOnAirPath = TrimText(APath);
}

void TAudioPlayer::ClearForceOnAirPath() {
    std::lock_guard<std::mutex> L(FFields);
    FForceOnAirPath.clear();
}

std::string TAudioPlayer::ForceOnAirPath() const {
    std::lock_guard<std::mutex> L(FFields);
    return TrimText(FForceOnAirPath);
}

void TAudioPlayer::SetUiNext(const std::string& APath, const std::string& ATitle, const std::string& AArtist,
                             bool AIsJingle, double ADuration) {
    // Until ClearUiNext these fields replace the playlist's next item in StatusJson; a negative
    // duration is stored as 0.
    std::lock_guard<std::mutex> L(FFields);
    FUiNextPath = TrimText(APath);
    FUiNextTitle = TrimText(ATitle);
    FUiNextArtist = TrimText(AArtist);
    FUiNextJingle = AIsJingle;
    FUiNextDur = ADuration < 0 ? 0 : ADuration;
    FUiNextSet = true;
}

void TAudioPlayer::ClearUiNext() {
    std::lock_guard<std::mutex> L(FFields);
    FUiNextPath.clear();
    FUiNextTitle.clear();
    FUiNextArtist.clear();
    FUiNextDur = 0;
    FUiNextJingle = false;
    FUiNextSet = false;
}

double TAudioPlayer::PositionSec() const {
    std::lock_guard<std::mutex> L(FFields);
    return FPositionSec;
}

double TAudioPlayer::TrackDuration() const {
    std::lock_guard<std::mutex> L(FFields);
    return FTrackDuration;
}

// ---- Status document ------------------------------------------------------------------

std::string TAudioPlayer::StatusEscape(const std::string& S) {
    // The playlist document's escaping: the same file reads the same in both.
    return JsonEsc(S);
}

std::string TAudioPlayer::StatusJson() {
    // Tick first brings the position up to date, and may itself move to the next track or stop the
    // player, before the items are read.
    Tick();
    const int32_t Index = FPlaylist.CurrentIndex();
    const TPlaylistItem Cur = FPlaylist.Current();
    const TPlaylistItem Nxt = FPlaylist.PeekNext();

    std::lock_guard<std::mutex> L(FFields);
    // An unknown track duration falls back to the item's own.
    const double Dur = FTrackDuration < CKnownDurationSec ? Cur.DurationSec : FTrackDuration;
    const bool Jingle = !FOverlayPath.empty();
    std::string NowPath, NowTitle, NowArtist;
    double Position, Duration, Remaining, NowDuration;
    if (!Jingle) {
        NowPath = Cur.Path;
        NowTitle = Cur.Title;
        NowArtist = Cur.Artist;
        Position = FPositionSec;
        Duration = Dur;
        Remaining = Dur - FPositionSec < 0 ? 0 : Dur - FPositionSec;
        NowDuration = Dur;
    } else {
        NowPath = FOverlayPath;
        NowTitle = FOverlayTitle.empty() ? TPlaylist::TitleFromPath(FOverlayPath) : FOverlayTitle;
        NowArtist = "Jingle / Cartwall";
        // For a jingle the position counts from the overlay's start and every duration reads 0.
        Position = SecondsSince(FOverlayStarted);
        Duration = Remaining = NowDuration = 0;
    }

    std::string NextPath, NextTitle, NextArtist;
    double NextDuration;
    bool NextJingle = false;
    if (FUiNextSet) {
        NextPath = FUiNextPath;
        NextTitle = FUiNextTitle;
        NextArtist = FUiNextArtist;
        NextDuration = FUiNextDur;
        NextJingle = FUiNextJingle;
    } else {
        NextPath = Nxt.Path;
        NextTitle = Nxt.Title;
        NextArtist = Nxt.Artist;
        NextDuration = Nxt.DurationSec;
    }

    // Numbers carry one decimal; "repeat" is true for both repeat modes.
    const auto Num = [](double V) { return FixedText(V, 1); };
    const auto Str = [](const std::string& V) { return "\"" + StatusEscape(V) + "\""; };
    const auto Bool = [](bool V) { return std::string(V ? "true" : "false"); };
    const int32_t Repeat = FRepeatMode.load();
    return std::string("{\"state\":\"") + StateWord(FState.load()) + "\",\"index\":" + std::to_string(Index) +
           ",\"position\":" + Num(Position) + ",\"duration\":" + Num(Duration) +
           ",\"remaining\":" + Num(Remaining) + ",\"volume\":" + std::to_string(FVolume.load()) +
           ",\"repeat\":" + Bool(Repeat > 0) + ",\"repeatMode\":" + std::to_string(Repeat) +
           ",\"shuffle\":" + Bool(FShuffle.load()) + ",\"jingle\":" + Bool(Jingle) +
           ",\"now\":{\"path\":" + Str(NowPath) + ",\"title\":" + Str(NowTitle) +
           ",\"artist\":" + Str(NowArtist) + ",\"duration\":" + Num(NowDuration) +
           "},\"next\":{\"path\":" + Str(NextPath) + ",\"title\":" + Str(NextTitle) +
           ",\"artist\":" + Str(NextArtist) + ",\"duration\":" + Num(NextDuration) +
           ",\"jingle\":" + Bool(NextJingle) + "}}";
}

void TAudioPlayer::NotifyChange() {
    // Every call in this file comes after FFields is released, so OnChange may call the getters;
    // FTransport may still be held.
    if (OnChange) OnChange(this);
}

// ---- Monitor and measuring ------------------------------------------------------------

bool TAudioPlayer::StartLocalPlay(const std::string& APath, double ASeekSec) {
    return FMonitor.StartLocalPlay(APath, ASeekSec, FVolume.load());
}

void TAudioPlayer::ProbeDurationInBackground(int32_t AIndex, const std::string& APath) {
    TDurationProbeThread::Start(FPlaylist, AIndex, APath);
}
