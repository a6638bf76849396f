/*
 * Picks and schedules jingles for the automation. UsableJingle reduces an entry to a trimmed path
 * of an existing file, and every other function here relies on it to skip missing files.
 * SelectAutoJingles picks cartwall paths by slot id. TJingleState keeps the queue of jingles still
 * to play along with the counters for time- and track-driven breaks, which BreakQueued resets once
 * a break has been queued. ResolveNextOnAir reads that state, without changing it, to tell which
 * entry goes on air next.
 */
#include "server/ujingles.h"

#include "base/utext.h"
#include "platform/upaths.h"
#include "server/uslots.h"

#include <algorithm>

std::string UsableJingle(const std::string& Entry) {
    // An entry that is blank after trimming, or whose file does not exist, gives an empty path,
    // which callers read as unusable.
    std::string P = TrimText(Entry);
    if (P.empty() || !FileExists(P)) return std::string();
    return P;
}

std::string JingleTitle(const std::string& Path) {
    return FileTitlePart(Path);
}

std::vector<std::string> SelectAutoJingles(const TSlotMap& Cartwall, const std::string& AutoSlots,
                                           bool FirstOnly) {
    // The ids are cut at every comma as they stand: " j2" does not name "j2".
    std::vector<std::string> Wanted;
    // An empty or blank AutoSlots leaves Wanted empty, and then every usable cartwall entry
    // qualifies.
    const std::string Ids = TrimText(AutoSlots);
    if (!Ids.empty()) {
        size_t From = 0;
        for (size_t Comma = Ids.find(',');; Comma = Ids.find(',', From)) {
            // Text after the last comma is taken too, so "j1,j3" gives the ids "j1" and "j3".
            Wanted.push_back(Ids.substr(From, Comma == std::string::npos ? std::string::npos : Comma - From));
            if (Comma == std::string::npos) break;
            From = Comma + 1;
        }
    }
    std::vector<std::string> Out;
    // The jingles come out in cartwall order, and entries whose file is missing are skipped before
    // their id is looked at.
    for (const std::string& Line : Cartwall.Lines()) {
        const std::string Path = UsableJingle(TSlotMap::ValueOf(Line));
        if (Path.empty()) continue;
        const std::string Id = TSlotMap::IdOf(Line);
        // The ids are matched without regard to letter case.
        if (!Wanted.empty() &&
            std::none_of(Wanted.begin(), Wanted.end(), [&](const std::string& W) { return SameText(W, Id); }))
            continue;
        Out.push_back(Path);
        if (FirstOnly) break;
    }
    return Out;
}

uint64_t JingleIntervalMs(int32_t IntervalMin) {
    // Negative minutes count as zero and the result is never below one minute: 5 gives 300000 ms,
    // and 0 gives 60000.
    return std::max<uint64_t>(static_cast<uint64_t>(std::max(IntervalMin, 0)) * 60000, 60000);
}

// ---- State ------------------------------------------------------------------------

std::string TJingleState::TakeNext() {
    // Unusable entries at the front are dropped on the way, so the queue ends up without them.
    while (!Queue.empty()) {
        std::string P = UsableJingle(Queue.front());
        Queue.pop_front();
        if (!P.empty()) return P;
    }
    return std::string();
}

std::string TJingleState::PeekNext() const {
    // Finds the same path TakeNext would return, but leaves the queue as it is.
    for (const std::string& E : Queue) {
        std::string P = UsableJingle(E);
        if (!P.empty()) return P;
    }
    return std::string();
}

bool TJingleState::TimeBreakDue(int32_t IntervalMin, bool PlayerOnAir, uint64_t Now) const {
    // No timed break starts while a jingle is on air, a break is pending or jingles are still
    // queued.
    if (IntervalMin <= 0 || !PlayerOnAir || OnAir || PendingBreak || !Queue.empty()) return false;
    // The time is counted from LastAutoTick, which BreakQueued sets.
    return Now - LastAutoTick >= JingleIntervalMs(IntervalMin);
}

bool TJingleState::CountTrack(int32_t EveryTracks) {
    // Tracks are only counted while no break is pending or queued.
    if (EveryTracks <= 0 || PendingBreak || !Queue.empty()) return false;
    ++TracksSince;
    // With EveryTracks 3 the third counted track returns true; the count goes back to zero only in
    // BreakQueued.
    return TracksSince >= EveryTracks;
}

void TJingleState::BreakQueued(uint64_t Now) {
    PendingBreak = true;
    // AdvanceAfter makes the playlist move on after the break rather than replay the interrupted
    // track.
    AdvanceAfter = true;
    TracksSince = 0;
    LastAutoTick = Now;
}

// ---- The next entry on air ------------------------------------------------------------

bool ResolveNextOnAir(const TJingleState& S, int32_t EveryTracks, const TNextSources& Src, TNextOnAir& Out) {
    // Out is reset first, so a false result leaves it empty.
    Out = TNextOnAir();
    const auto AsJingle = [&](const std::string& P) {
        Out.Path = P;
        Out.Title = JingleTitle(P);
        Out.Artist = CJingleArtist;
        Out.IsJingle = true;
        return true;
    };
    const auto AsItem = [&](const TPlaylistItem& I) {
        Out.Path = I.Path;
        Out.Title = I.Title;
        Out.Artist = I.Artist;
    };

    // A queued jingle always comes first.
    if (const std::string Queued = S.PeekNext(); !Queued.empty()) return AsJingle(Queued);
    if (S.OnAir) {
        // After a break the playlist moves on; after a jingle started by hand
        // the interrupted track plays again.
        const auto& Item = S.AdvanceAfter ? Src.AfterCurrent : Src.Current;
        // Any source callback may be empty and is checked before it is called.
        if (Item) {
            AsItem(Item());
            // A track on air is only accepted when it has a path; otherwise the checks below carry
            // on.
            if (!Out.Path.empty()) return true;
            Out = TNextOnAir();
        }
    }
    // The break the end of the current track will queue, or has queued.
    const bool CountDue = EveryTracks > 0 && S.TracksSince + 1 >= EveryTracks;
    if (!S.OnAir && (CountDue || S.PendingBreak) && Src.FirstAuto)
        if (const std::string First = Src.FirstAuto(); !First.empty()) return AsJingle(First);
    if (Src.AfterCurrent) {
        AsItem(Src.AfterCurrent());
        // Here an item that has a title but no path still counts as the next entry.
        if (!Out.Path.empty() || !Out.Title.empty()) return true;
        Out = TNextOnAir();
    }
    return false;
}
