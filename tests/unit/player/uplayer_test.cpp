// The player's transport, clock and status document, as a silent clock: no
// monitor tool is reachable, so nothing sounds and only the clock runs.
#include "player/uplayer.h"
#include "playlist/uplaylist.h"
#include "profile/uconfig.h"
#include "support/program.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {
class Player : public ::testing::Test {
  protected:
    Player() {
        // Neither ffplay nor ffmpeg: the player is a silent clock.
        Config.Update([&](TStreamProfile& P) { P.FfmpegPath = Dir.File("none/ffmpeg"); });
    }
    // Adds files (garbage content, audio names) with the given durations.
    void Add(const std::vector<std::pair<std::string, double>>& Files) {
        for (const auto& [Name, Dur] : Files) {
            WriteFileText(Dir.File(Name), "not audio");
            const int32_t I = List.AddFile(Dir.File(Name), false);
            ASSERT_GE(I, 0) << Name;
            List.SetItemDuration(I, Dur);
        }
    }
    nlohmann::json Status() { return nlohmann::json::parse(P.StatusJson()); }

    TTempDir Dir;
    TStreamConfig Config;
    TPlaylist List{Dir.File("list.json")};
    TAudioPlayer P{List, Config};
};
} // namespace

TEST_F(Player, PlayNeedsAnExistingCurrentFile) {
    int Changes = 0;
    P.OnChange = [&](TAudioPlayer* Sender) {
        EXPECT_EQ(Sender, &P);
        ++Changes;
    };
    EXPECT_FALSE(P.Play());
    EXPECT_EQ(P.State(), psIdle);
    Add({{"a.mp3", 180}, {"b.mp3", 180}});
    std::remove(Dir.File("a.mp3").c_str());
    EXPECT_FALSE(P.Play());
    EXPECT_EQ(P.State(), psIdle);
    EXPECT_EQ(Changes, 0);
    List.SetIndex(1);
    EXPECT_TRUE(P.Play());
    EXPECT_EQ(P.State(), psPlaying);
    EXPECT_EQ(P.CurrentPath(), Dir.File("b.mp3"));
    EXPECT_EQ(Changes, 1);
}

TEST_F(Player, AnOverlayKeepsTheTransportAlone) {
    Add({{"a.mp3", 180}});
    P.SetOverlay(Dir.File("jingle.mp3"), "");
    EXPECT_TRUE(P.Play());
    EXPECT_EQ(P.State(), psIdle);
    P.ClearOverlay();
    EXPECT_TRUE(P.Play());
    EXPECT_EQ(P.State(), psPlaying);
}

TEST_F(Player, PauseFreezesAndResumesTheClock) {
    Add({{"a.mp3", 180}, {"b.mp3", 180}});
    ASSERT_TRUE(P.Play());
    P.AlignClock(42.7);
    P.Pause();
    EXPECT_EQ(P.State(), psPaused);
    EXPECT_NEAR(P.PositionSec(), 42.7, 0.3);
    P.Pause(); // paused already: nothing
    EXPECT_EQ(P.State(), psPaused);
    ASSERT_TRUE(P.Play());
    EXPECT_NEAR(Status()["position"].get<double>(), 42.7, 0.3);

    // Paused near the start: played again from the beginning.
    P.AlignClock(0.3);
    P.Pause();
    ASSERT_TRUE(P.Play());
    EXPECT_LT(Status()["position"].get<double>(), 0.3);

    // A move while paused starts the other track from its beginning.
    P.AlignClock(50);
    P.Pause();
    ASSERT_TRUE(P.Next());
    EXPECT_EQ(List.CurrentIndex(), 1);
    EXPECT_LT(Status()["position"].get<double>(), 1.0);

    P.Stop();
    EXPECT_EQ(P.State(), psStopped);
    EXPECT_EQ(P.PositionSec(), 0);
}

TEST_F(Player, RepeatShuffleAndMoves) {
    P.SetRepeatMode(7);
    EXPECT_EQ(P.RepeatMode(), 2);
    P.SetRepeatMode(-1);
    EXPECT_EQ(P.RepeatMode(), 0);

    EXPECT_FALSE(P.Next()); // empty playlist: stopped
    EXPECT_EQ(P.State(), psStopped);
    EXPECT_FALSE(P.Prev());

    Add({{"a.mp3", 180}});
    P.SetShuffle(true);
    EXPECT_TRUE(P.Next()); // one item: no random jump, stays
    EXPECT_EQ(List.CurrentIndex(), 0);

    Add({{"b.mp3", 180}, {"c.mp3", 180}});
    P.SetShuffle(false);
    P.SetRepeatMode(0);
    EXPECT_TRUE(P.Next());
    EXPECT_EQ(List.CurrentIndex(), 1);
    EXPECT_TRUE(P.Prev());
    EXPECT_TRUE(P.Prev()); // wraps to the last
    EXPECT_EQ(List.CurrentIndex(), 2);
    P.SetRepeatMode(2);
    EXPECT_TRUE(P.Next()); // repeat one: same item
    EXPECT_EQ(List.CurrentIndex(), 2);

    P.Stop();
    P.SelectIndex(0); // not playing: only the playlist moves
    EXPECT_EQ(List.CurrentIndex(), 0);
    EXPECT_EQ(P.State(), psStopped);
    ASSERT_TRUE(P.Play());
    P.SelectIndex(1);
    EXPECT_EQ(P.State(), psPlaying);
    EXPECT_EQ(P.CurrentPath(), Dir.File("b.mp3"));
}

TEST_F(Player, TheClockEndsAKnownTrack) {
    // A silent clock still moves on when the duration is known.
    Add({{"a.mp3", 180}, {"b.mp3", 1.0}, {"c.mp3", 0}});
    ASSERT_TRUE(P.Play());
    P.AlignClock(179.7);
    P.Tick();
    EXPECT_EQ(List.CurrentIndex(), 0);
    P.AlignClock(179.9);
    P.Tick();
    EXPECT_EQ(List.CurrentIndex(), 1);
    EXPECT_EQ(P.State(), psPlaying);

    // 1.0 s or less never ends a track by the clock; neither does an unknown duration.
    P.AlignClock(30);
    P.Tick();
    EXPECT_EQ(List.CurrentIndex(), 1);
    P.SelectIndex(2);
    P.AlignClock(600);
    P.Tick();
    EXPECT_EQ(List.CurrentIndex(), 2);

    // Repeat all wraps from the last item to the first.
    List.SetItemDuration(2, 10);
    P.Tick();
    EXPECT_EQ(List.CurrentIndex(), 0);
}

TEST_F(Player, ASilentClockMovesOnWhenTheTrackIsOver) {
    // Nothing sounds and nothing sets the clock: only time passes, and the
    // status polls tick the player.
    Add({{"a.mp3", 1.5}, {"b.mp3", 180}});
    ASSERT_TRUE(P.Play());
    EXPECT_EQ(P.Monitor().Pid(), 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
            P.StatusJson();
            return List.CurrentIndex() == 1;
        },
        10000));
    EXPECT_EQ(P.State(), psPlaying);
    EXPECT_EQ(P.CurrentPath(), Dir.File("b.mp3"));
}

TEST_F(Player, OnAirTheClockStopsAtTheEnd) {
    Add({{"a.mp3", 180}, {"b.mp3", 180}});
    ASSERT_TRUE(P.Play());
    P.SetSuppressAutoAdvance(true);
    P.AlignClock(200);
    const nlohmann::json S = Status();
    EXPECT_EQ(S["position"], 180.0);
    EXPECT_EQ(S["remaining"], 0.0);
    EXPECT_EQ(List.CurrentIndex(), 0);
    EXPECT_EQ(P.State(), psPlaying);
}

TEST_F(Player, FollowsTheEngine) {
    Add({{"a.mp3", 180}, {"b.mp3", 0}});
    WriteFileText(Dir.File("Vinheta Um.mp3"), "x");
    P.SetForceOnAirPath("  " + Dir.File("Vinheta Um.mp3") + " ");
    EXPECT_EQ(P.ForceOnAirPath(), Dir.File("Vinheta Um.mp3"));
    P.NotifyExternalAdvance();
    EXPECT_EQ(P.State(), psPlaying);
    EXPECT_EQ(P.OverlayPath(), Dir.File("Vinheta Um.mp3"));
    EXPECT_EQ(P.OverlayTitle(), "Vinheta Um");

    P.ClearForceOnAirPath();
    List.SetIndex(1);
    P.NotifyExternalAdvance(); // measures the unknown duration (garbage: 0)
    EXPECT_EQ(P.OverlayPath(), "");
    EXPECT_EQ(P.State(), psPlaying);
    EXPECT_EQ(P.TrackDuration(), 0);
}

TEST_F(Player, StatusDocument) {
    Add({{"a \"q\" \\b.mp3", 83.26}, {"tab\there.mp3", 0}});
    EXPECT_EQ(
        P.StatusJson(),
        "{\"state\":\"idle\",\"index\":0,\"position\":0.0,\"duration\":83.3,\"remaining\":83.3,\"volume\":"
        "100,"
        "\"repeat\":true,\"repeatMode\":1,\"shuffle\":false,\"jingle\":false,\"now\":{\"path\":\"" +
            Dir.Path() +
            "a \\\"q\\\" \\\\b.mp3\",\"title\":\"a \\\"q\\\" \\\\b\",\"artist\":\"\",\"duration\":83.3},"
            "\"next\":{\"path\":\"" +
            Dir.Path() +
            "tab\\u0009here.mp3\",\"title\":\"tab\\u0009here\",\"artist\":\"\",\"duration\":0.0,"
            "\"jingle\":false}}");

    // An overlay is the now-playing entry; the preview replaces the next item.
    P.SetRepeatMode(0);
    P.SetVolume(40);
    P.SetShuffle(true);
    P.SetOverlay("/j/Intro.mp3", "");
    P.SetUiNext(" /j/Vem ai.mp3 ", " Vem ai ", " Estacao ", true, -3);
    EXPECT_EQ(
        P.StatusJson(),
        "{\"state\":\"idle\",\"index\":0,\"position\":0.0,\"duration\":0.0,\"remaining\":0.0,\"volume\":40,"
        "\"repeat\":false,\"repeatMode\":0,\"shuffle\":true,\"jingle\":true,\"now\":{\"path\":\"/j/"
        "Intro.mp3\","
        "\"title\":\"Intro\",\"artist\":\"Jingle / Cartwall\",\"duration\":0.0},\"next\":{\"path\":\"/j/Vem "
        "ai.mp3\",\"title\":\"Vem ai\",\"artist\":\"Estacao\",\"duration\":0.0,\"jingle\":true}}");
    P.ClearUiNext();
    P.ClearOverlay();
    // A name that is not UTF-8 still gives valid JSON.
    Add({{"bad\xff.mp3", 10}});
    P.SelectIndex(2);
    EXPECT_TRUE(nlohmann::json::accept(P.StatusJson())) << P.StatusJson();
    P.SelectIndex(0);
    P.SetRepeatMode(2);
    ASSERT_TRUE(P.Play());
    P.AlignClock(20);
    const nlohmann::json S = Status();
    EXPECT_EQ(S["state"], "playing");
    EXPECT_EQ(S["repeat"], true);
    EXPECT_EQ(S["repeatMode"], 2);
    EXPECT_NEAR(S["position"].get<double>(), 20, 0.2);
    EXPECT_NEAR(S["remaining"].get<double>(), 63.3, 0.2);
    EXPECT_EQ(S["next"]["path"], Dir.File("tab\there.mp3"));
    EXPECT_EQ(S["next"]["jingle"], false);
}
