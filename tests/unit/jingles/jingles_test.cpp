// The jingle sequencing's own decisions: which cart-wall files form an
// automatic break, when the schedules are due, which queue entry plays next,
// and what the preview shows as the next entry on air.
#include "server/ujingles.h"

#include "server/uslots.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

namespace {

// The fixture writes four real files into a temporary folder, and sumiu.mp3 is never written, so
// the cases use it as a path that does not exist.
class Jingles : public ::testing::Test {
  public:
    void SetUp() override {
        for (const char* Name : {"id1.mp3", "id2.mp3", "id5.mp3", "sweeper.mp3"})
            WriteFileText(Dir.File(Name), "x");
    }
    std::string F(const std::string& Name) const { return Dir.File(Name); }
    TTempDir Dir;
};

} // namespace

// The cart wall's values are trimmed, since "5=  path  " still selects id5.mp3. Its line order,
// not slot number, decides the break's order: the result is id1, id5, id2, sweeper.
TEST_F(Jingles, AnAutomaticBreakTakesTheWantedSlotsInCartwallOrder) {
    // Slot 5 comes before slot 2 in the file; slot 3's file is gone; slot 7 is blank.
    const TSlotMap Cart =
        TSlotMap::Parse("1=" + F("id1.mp3") + "\r\n5=  " + F("id5.mp3") + "  \r\n3=" + F("sumiu.mp3") +
                        "\r\n2=" + F("id2.mp3") + "\r\n7=\r\nSweep=" + F("sweeper.mp3") + "\r\n");
    // An empty or blank slot list takes every slot whose file exists. A named list keeps cart-wall
    // order whatever order it is written in.
    const struct {
        std::string Slots;
        std::vector<std::string> Files;
    } Cases[] = {
        {"", {F("id1.mp3"), F("id5.mp3"), F("id2.mp3"), F("sweeper.mp3")}},
        {"   ", {F("id1.mp3"), F("id5.mp3"), F("id2.mp3"), F("sweeper.mp3")}},
        {"5,2", {F("id5.mp3"), F("id2.mp3")}},
        {"2,5", {F("id5.mp3"), F("id2.mp3")}},
        {"sweep", {F("sweeper.mp3")}},           // ids without regard to letter case
        {"2, 5", {F("id2.mp3")}},                // " 5" is not the id "5"
        {" 5,2 ", {F("id5.mp3"), F("id2.mp3")}}, // the whole list is trimmed
        {"3,7", {}},                             // a missing file, an empty value
        {"9", {}},
    };
    // Each case is run twice: with true as the third argument the selection must hold only the
    // first file of the full result, or nothing when that result is empty.
    for (const auto& C : Cases) {
        SCOPED_TRACE("slots '" + C.Slots + "'");
        EXPECT_EQ(SelectAutoJingles(Cart, C.Slots), C.Files);
        const std::vector<std::string> First = SelectAutoJingles(Cart, C.Slots, true);
        EXPECT_EQ(First.size(), C.Files.empty() ? 0u : 1u);
        if (!First.empty()) {
            EXPECT_EQ(First.front(), C.Files.front());
        }
    }
    EXPECT_TRUE(SelectAutoJingles(TSlotMap(), "").empty());
    // JingleTitle drops the folder and the extension of the path.
    EXPECT_EQ(JingleTitle(F("id5.mp3")), "id5");
}

TEST_F(Jingles, TheQueueDropsEntriesThatAreNoUsableFile) {
    TJingleState S;
    // The queue holds an empty entry, a path that does not exist, a path with spaces around it,
    // and a good path, in that order.
    S.Queue = {"", F("sumiu.mp3"), "  " + F("id1.mp3") + " ", F("id2.mp3")};
    // PeekNext passes over the unusable entries and trims the padding, but it removes nothing.
    EXPECT_EQ(S.PeekNext(), F("id1.mp3"));
    EXPECT_EQ(S.Queue.size(), 4u) << "a look leaves the queue as it is";
    EXPECT_EQ(S.TakeNext(), F("id1.mp3"));
    // TakeNext removed the two unusable entries in front of id1 as well as id1 itself, so only id2
    // remains.
    EXPECT_EQ(S.Queue.size(), 1u);
    EXPECT_EQ(S.TakeNext(), F("id2.mp3"));
    EXPECT_EQ(S.TakeNext(), "");
    // A queue with nothing usable gives "" both times, and TakeNext still empties it.
    S.Queue = {F("sumiu.mp3"), " "};
    EXPECT_EQ(S.PeekNext(), "");
    EXPECT_EQ(S.TakeNext(), "");
    EXPECT_TRUE(S.Queue.empty());
}

// The time break is due only when the interval is not 0, the player is on air, no jingle is on
// air, no break is pending, the queue is empty, and the time since LastAutoTick is at least
// IntervalMin × 60000 ms. For 15 minutes, 899999 ms is not due and 900000 is.
TEST_F(Jingles, TheTimeScheduleIsDueAfterItsIntervalOnlyWhenNothingElseWaits) {
    const uint64_t Last = 1000000;
    const struct {
        const char* What;
        int32_t IntervalMin;
        bool PlayerOnAir;
        uint64_t Elapsed;
        void (*Prepare)(TJingleState&);
        bool Due;
    } Cases[] = {
        {"one minute passed", 1, true, 60000, nullptr, true},
        {"not yet", 1, true, 59999, nullptr, false},
        {"off", 0, true, 3600000, nullptr, false},
        {"off air", 1, false, 60000, nullptr, false},
        {"fifteen minutes", 15, true, 899999, nullptr, false},
        {"fifteen minutes passed", 15, true, 900000, nullptr, true},
        {"a jingle on air", 1, true, 60000, [](TJingleState& S) { S.OnAir = true; }, false},
        {"a break pending", 1, true, 60000, [](TJingleState& S) { S.PendingBreak = true; }, false},
        {"something queued", 1, true, 60000, [](TJingleState& S) { S.Queue.push_back("x"); }, false},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.What);
        TJingleState S;
        S.LastAutoTick = Last;
        if (C.Prepare) C.Prepare(S);
        EXPECT_EQ(S.TimeBreakDue(C.IntervalMin, C.PlayerOnAir, Last + C.Elapsed), C.Due);
    }
    // JingleIntervalMs turns 0 into one minute (60000 ms), while TimeBreakDue treats an interval
    // of 0 as off.
    EXPECT_EQ(JingleIntervalMs(0), 60000u);
    EXPECT_EQ(JingleIntervalMs(180), 180u * 60000u);
}

// CountTrack adds one to TracksSince and returns true once the count reaches the number given. It
// stays true past that number until BreakQueued starts the count again.
TEST_F(Jingles, TheTrackCountReachesItsNumberAndRestartsWhenABreakIsQueued) {
    TJingleState S;
    EXPECT_FALSE(S.CountTrack(3));
    EXPECT_FALSE(S.CountTrack(3));
    EXPECT_TRUE(S.CountTrack(3));
    EXPECT_EQ(S.TracksSince, 3);
    // Nothing could be queued: the count keeps growing and the attempt repeats.
    EXPECT_TRUE(S.CountTrack(3));
    EXPECT_EQ(S.TracksSince, 4);
    // BreakQueued sets the count to 0, marks a break as pending and to advance afterwards, and
    // stores the tick it was given as LastAutoTick.
    S.BreakQueued(777);
    EXPECT_EQ(S.TracksSince, 0);
    EXPECT_TRUE(S.PendingBreak);
    EXPECT_TRUE(S.AdvanceAfter);
    EXPECT_EQ(S.LastAutoTick, 777u);
    // While a break waits, tracks are not counted.
    EXPECT_FALSE(S.CountTrack(1));
    EXPECT_EQ(S.TracksSince, 0);
    S.PendingBreak = false;
    S.Queue.push_back("x");
    EXPECT_FALSE(S.CountTrack(1));
    S.Queue.clear();
    EXPECT_FALSE(S.CountTrack(0)) << "0 is off";
    EXPECT_EQ(S.TracksSince, 0);
}

// The cases follow ResolveNextOnAir's order of choice: a queued jingle first; then, with a jingle
// on air, the following track or the interrupted one; then a pending or about-to-fall-due
// automatic break; then the track after the current one.
TEST_F(Jingles, TheNextEntryOnAirFollowsTheBreaksAndThePlaylist) {
    const TPlaylistItem Cur{F("cur.mp3"), "Atual", "Banda A", 180};
    const TPlaylistItem Nxt{F("nxt.mp3"), "Proxima", "Banda B", 200};
    TNextSources Src;
    Src.FirstAuto = [&] { return F("id1.mp3"); };
    Src.Current = [&] { return Cur; };
    Src.AfterCurrent = [&] { return Nxt; };
    TNextSources NoBreak = Src;
    NoBreak.FirstAuto = [] { return std::string(); };
    // NoPlaylist has a jingle source but no playlist sources, and with nothing scheduled it
    // resolves to nothing.
    TNextSources NoPlaylist;
    NoPlaylist.FirstAuto = Src.FirstAuto;

    const struct {
        const char* What;
        void (*Prepare)(TJingleState&, const Jingles&);
        int32_t EveryTracks;
        const TNextSources* Sources;
        std::string Path; // empty: nothing
        bool IsJingle;
    } Cases[] = {
        {"music, nothing scheduled", nullptr, 0, &Src, F("nxt.mp3"), false},
        {"a queued jingle first",
         [](TJingleState& S, const Jingles& T) {
             // The entry that does not exist is passed over, so id2 is the next jingle.
             S.Queue = {T.F("sumiu.mp3"), T.F("id2.mp3")};
         },
         0, &Src, F("id2.mp3"), true},
        {"a break on air: the track after it",
         [](TJingleState& S, const Jingles&) {
             S.OnAir = true;
             // With AdvanceAfter set the break was automatic, so the track after the current one
             // follows. Without it, as in the next case, the interrupted track resumes.
             S.AdvanceAfter = true;
         },
         0, &Src, F("nxt.mp3"), false},
        {"a jingle by hand: the interrupted track again",
         [](TJingleState& S, const Jingles&) { S.OnAir = true; }, 0, &Src, F("cur.mp3"), false},
        {"the track count is one short", [](TJingleState& S, const Jingles&) { S.TracksSince = 1; }, 2, &Src,
         F("id1.mp3"), true},
        {"the track count is two short", nullptr, 3, &Src, F("nxt.mp3"), false},
        {"a break pending", [](TJingleState& S, const Jingles&) { S.PendingBreak = true; }, 0, &Src,
         F("id1.mp3"), true},
        {"a break pending without jingles", [](TJingleState& S, const Jingles&) { S.PendingBreak = true; }, 0,
         &NoBreak, F("nxt.mp3"), false},
        {"no playlist", nullptr, 0, &NoPlaylist, "", false},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.What);
        TJingleState S;
        if (C.Prepare) C.Prepare(S, *this);
        TNextOnAir N;
        // ResolveNextOnAir returns true exactly when it found a path.
        EXPECT_EQ(ResolveNextOnAir(S, C.EveryTracks, *C.Sources, N), !C.Path.empty());
        EXPECT_EQ(N.Path, C.Path);
        EXPECT_EQ(N.IsJingle, C.IsJingle);
        if (C.IsJingle) {
            // Jingle entries are shown with the artist "Vinheta" and the title that JingleTitle
            // gives for the path.
            EXPECT_EQ(N.Artist, "Vinheta");
            EXPECT_EQ(N.Title, JingleTitle(C.Path));
        } else if (C.Path == F("nxt.mp3")) {
            EXPECT_EQ(N.Title, "Proxima");
            EXPECT_EQ(N.Artist, "Banda B");
        }
    }
}
