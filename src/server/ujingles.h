// The jingle sequencing's state and its decisions that need neither the
// engine nor the player: which cart-wall files form an automatic break, when
// the time and track-count schedules are due, which queue entry plays next,
// and what goes on air after the current file.
//
// A queue entry or cart-wall value counts only when, trimmed, it names an
// existing file; other entries are dropped when they are reached.
#pragma once

#include "playlist/uplaylist.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

class TSlotMap;

// The artist shown for a jingle in the preview of the next entry.
inline constexpr const char* CJingleArtist = "Vinheta";

// The entry trimmed when it names an existing file; empty otherwise.
std::string UsableJingle(const std::string& Entry);
// A jingle's title: its file name without folder and extension.
std::string JingleTitle(const std::string& Path);

// The files of an automatic break, in cart-wall order: every line whose
// value is a usable file and whose id is among AutoSlots (the profile's
// comma-separated ids, compared without letter case; the pieces are not
// trimmed), or every such line when AutoSlots is blank. FirstOnly stops at
// the first file.
std::vector<std::string> SelectAutoJingles(const TSlotMap& Cartwall, const std::string& AutoSlots,
                                           bool FirstOnly = false);

// The time schedule's interval: IntervalMin minutes, at least one.
uint64_t JingleIntervalMs(int32_t IntervalMin);

struct TJingleState {
    std::deque<std::string> Queue; // jingles waiting to go on air, first entry next
    bool OnAir = false;            // a jingle, not a music track, is what the encoder plays
    bool AdvanceAfter = false;     // when the jingles end, the playlist moves on
    bool PendingBreak = false;     // an automatic break waits for the current track to end
    bool Arming = false;           // a jingle started by hand is on its way to the encoder
    uint64_t ArmedTrackStart = 0;  // ... since the track on air then began (the engine's tick)
    uint64_t LastAutoTick = 0;     // when the time schedule last fired (tick counter, ms)
    int32_t TracksSince = 0;       // music tracks ended since the last automatic break

    // Drops entries from the front until a usable one, which is taken off
    // too and returned (trimmed); empty when the queue ran out.
    std::string TakeNext();
    // The first usable entry, the queue left as it is; empty when none.
    std::string PeekNext() const;

    // The time schedule is due at Now: an interval is set, the player is on
    // air, nothing is queued, pending or on air, and the interval has passed
    // since the last break.
    bool TimeBreakDue(int32_t IntervalMin, bool PlayerOnAir, uint64_t Now) const;
    // A music track has ended: counts it when the track-count schedule is on
    // and no break is waiting; true when the count has reached EveryTracks.
    bool CountTrack(int32_t EveryTracks);
    // An automatic break has been queued at Now.
    void BreakQueued(uint64_t Now);
};

// What goes on air after the current file.
struct TNextOnAir {
    std::string Path;
    std::string Title;
    std::string Artist;
    bool IsJingle = false;
};

// Where ResolveNextOnAir looks besides the state; an empty function stands
// for what is missing (no playlist, no automatic break).
struct TNextSources {
    std::function<std::string()> FirstAuto;      // the first file of an automatic break
    std::function<TPlaylistItem()> Current;      // the playlist's current item
    std::function<TPlaylistItem()> AfterCurrent; // the playlist's next item
};

// The next entry on air: a queued jingle; during a jingle the track after
// the break (or the interrupted track, which plays again); the first jingle
// of a break that the end of the current track queues or has queued; else
// the playlist's next item. False when there is nothing.
bool ResolveNextOnAir(const TJingleState& S, int32_t EveryTracks, const TNextSources& Src, TNextOnAir& Out);
