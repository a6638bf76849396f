// The player off air on a real PulseAudio whose only (default) sink is a null
// sink: what the studio hears, and how the player moves on by itself.
#include "platform/uclock.h"
#include "player/uplayer.h"
#include "playlist/uplaylist.h"
#include "profile/uconfig.h"
#include "support/audio.h"
#include "support/listener.h"
#include "support/program.h"
#include "support/pulse.h"
#include "support/tempdir.h"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>

namespace {
class OffAir : public ::testing::Test {
  protected:
    void SetUp() override {
        Config.Update([](TStreamProfile& P) { P.FfmpegPath = "/usr/bin/ffmpeg"; });
    }
    void TearDown() override { StopPolling(); }

    // Tone files added to the playlist with their durations measured.
    void AddTones(const std::vector<std::pair<std::string, int>>& Files, double Seconds) {
        for (const auto& [Name, Hz] : Files) {
            MakeTone(Dir.File(Name), Hz, Seconds);
            ASSERT_GE(List.AddFile(Dir.File(Name), true), 0) << Name;
        }
    }
    double HeardHz(double Seconds = 0.6) { return DominantFrequency(CaptureSink(Pulse, Seconds), 8000); }

    // The UI's status polls, every 100 ms, noting each current index the
    // player moves to.
    void StartPolling() {
        FPoller = std::jthread([this](std::stop_token Stop) {
            while (!Stop.stop_requested()) {
                P.StatusJson();
                const int32_t I = List.CurrentIndex();
                {
                    std::lock_guard<std::mutex> L(FSeenLock);
                    if (FSeen.empty() || FSeen.back() != I) FSeen.push_back(I);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    void StopPolling() {
        if (FPoller.joinable()) {
            FPoller.request_stop();
            FPoller.join();
        }
    }
    std::vector<int32_t> Seen() {
        std::lock_guard<std::mutex> L(FSeenLock);
        return FSeen;
    }
    bool WaitSeen(size_t Count, int TimeoutMs) {
        return WaitUntil([&] { return Seen().size() >= Count; }, TimeoutMs);
    }

    TPulseServer Pulse;
    TTempDir Dir;
    TStreamConfig Config;
    TPlaylist List{Dir.File("list.json")};
    TAudioPlayer P{List, Config};

  private:
    std::jthread FPoller;
    std::mutex FSeenLock;
    std::vector<int32_t> FSeen;
};
} // namespace

TEST_F(OffAir, PlayIsHeardAndPauseSilences) {
    AddTones({{"a880.wav", 880}}, 6);
    ASSERT_TRUE(P.Play());
    EXPECT_NEAR(HeardHz(), 880, 15);
    P.Pause();
    EXPECT_EQ(P.State(), psPaused);
    EXPECT_LT(Rms(CaptureSink(Pulse, 0.5)), 50);
}

TEST_F(OffAir, ResumesNearThePausedPosition) {
    MakeTones(Dir.File("two.wav"), {{440, 3}, {660, 3}});
    ASSERT_GE(List.AddFile(Dir.File("two.wav"), true), 0);
    ASSERT_TRUE(P.Play());
    // Paused at about 4 s of play, in the second tone.
    ASSERT_TRUE(WaitUntil([&] { return P.StatusJson().find("\"position\":4.") != std::string::npos; }, 8000));
    P.Pause();
    EXPECT_NEAR(P.PositionSec(), 4.0, 0.3);
    ASSERT_TRUE(P.Play());
    EXPECT_NEAR(HeardHz(0.8), 660, 15);
}

TEST_F(OffAir, MovesOnInPlaylistOrderAndWraps) {
    // Long enough for a capture in each track on a busy machine.
    AddTones({{"a.wav", 440}, {"b.wav", 660}, {"c.wav", 880}}, 4);
    ASSERT_TRUE(P.Play());
    StartPolling();
    const int Hz[] = {440, 660, 880};
    for (int32_t I = 1; I <= 2; ++I) {
        ASSERT_TRUE(WaitUntil([&] { return List.CurrentIndex() == I; }, 10000)) << "track " << I;
        EXPECT_NEAR(HeardHz(0.5), Hz[I], 15) << "track " << I;
    }
    // Repeat all: back to the first.
    ASSERT_TRUE(WaitSeen(4, 10000));
    EXPECT_EQ(Seen(), (std::vector<int32_t>{0, 1, 2, 0}));
    EXPECT_EQ(P.State(), psPlaying);
}

TEST_F(OffAir, ChoosingAFileWhoseNameDiffersOnlyInCaseSwitchesToIt) {
    // Two files on a file system that tells them apart.
    AddTones({{"Song.wav", 440}, {"song.wav", 880}}, 6);
    ASSERT_TRUE(P.Play());
    EXPECT_NEAR(HeardHz(), 440, 15);
    P.SelectIndex(1);
    EXPECT_EQ(P.Monitor().LocalPath(), Dir.File("song.wav"));
    EXPECT_NEAR(HeardHz(), 880, 15);
}

TEST_F(OffAir, RepeatOneReplaysTheTrack) {
    AddTones({{"a.wav", 440}, {"b.wav", 660}}, 2.5);
    P.SetRepeatMode(2);
    ASSERT_TRUE(P.Play());
    const pid_t First = P.Monitor().Pid();
    StartPolling();
    ASSERT_TRUE(WaitUntil([&] { return P.Monitor().Pid() != First && P.Monitor().Pid() != 0; }, 8000));
    EXPECT_EQ(List.CurrentIndex(), 0);
    EXPECT_EQ(P.State(), psPlaying);
    EXPECT_NEAR(HeardHz(0.5), 440, 15);
    EXPECT_EQ(Seen(), (std::vector<int32_t>{0}));
}

TEST_F(OffAir, ShuffleOnTwoFilesAlternates) {
    AddTones({{"a.wav", 440}, {"b.wav", 660}}, 2.2);
    P.SetShuffle(true);
    ASSERT_TRUE(P.Play());
    StartPolling();
    ASSERT_TRUE(WaitSeen(4, 12000));
    const std::vector<int32_t> S = Seen();
    for (size_t I = 1; I < S.size(); ++I)
        EXPECT_NE(S[I], S[I - 1]);
}

TEST_F(OffAir, AFileFoundUnplayableIsPassedOver) {
    AddTones({{"a.wav", 440}}, 2.2);
    WriteFileText(Dir.File("broken.mp3"), std::string(8192, 'z'));
    ASSERT_GE(List.AddFile(Dir.File("broken.mp3"), true), 0);
    ASSERT_EQ(List.GetItem(1).State, TItemState::Unplayable);
    AddTones({{"c.wav", 660}}, 2.2);
    ASSERT_TRUE(P.Play());
    StartPolling();
    ASSERT_TRUE(WaitSeen(2, 12000));
    EXPECT_EQ(Seen(), (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(P.State(), psPlaying);
    EXPECT_TRUE(WaitUntil([&] { return std::abs(HeardHz() - 660) < 15; }, 6000)) << "the third file is heard";
}

TEST_F(OffAir, AFileThatDoesNotDecodeStopsThePlayer) {
    AddTones({{"a.wav", 440}}, 2.2);
    WriteFileText(Dir.File("broken.mp3"), std::string(8192, 'z'));
    ASSERT_GE(List.AddFile(Dir.File("broken.mp3"), false), 0); // not measured yet
    ASSERT_TRUE(P.Play());
    StartPolling();
    // The good file ends, the broken one cannot play: the player stops on it
    // instead of moving on and on.
    ASSERT_TRUE(WaitUntil([&] { return P.State() == psStopped; }, 8000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(P.State(), psStopped);
    EXPECT_EQ(List.CurrentIndex(), 1);
    EXPECT_EQ(Seen(), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(P.Monitor().Pid(), 0);
}
