// The deck against real FFmpeg decoders: items heard in order, joined without
// a lost or added frame, crossfaded, broken ones skipped, an item played at
// once on demand, and each item reported when its first frame goes out.
#include "engine/utrackdeck.h"
#include "support/audio.h"
#include "support/listener.h"
#include "support/program.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const TPcmFormat Format{44100, 2};

// What the mixer sends out, its left channel.
class TRecorder final : public TPcmSink {
  public:
    void WritePcm(const int16_t* Samples, size_t Frames) override {
        std::lock_guard<std::mutex> L(Lock);
        for (size_t I = 0; I < Frames; ++I)
            Left.push_back(Samples[I * 2]);
    }
    std::vector<int16_t> Take() {
        std::lock_guard<std::mutex> L(Lock);
        return Left;
    }
    std::mutex Lock;
    std::vector<int16_t> Left;
};

class Deck : public ::testing::Test {
  protected:
    void Run(int FadeMs) {
        TDeckOptions O;
        O.FadeMs = FadeMs;
        O.StallMs = 2000;
        Playout = std::make_unique<TPcmPlayout>(Mixer, 10, 100);
        TheDeck = std::make_unique<TTrackDeck>(Mixer, O);
        TheDeck->NextItem = [this](const TDeckItem* After) -> std::optional<TDeckItem> {
            std::lock_guard<std::mutex> L(Lock);
            const size_t I = After ? After->Tag + 1 : 0;
            if (I >= Files.size()) return std::nullopt;
            return TDeckItem{Files[I], 0, 0, I};
        };
        TheDeck->OnHeard = [this](const TDeckItem& It, uint64_t Tick) {
            std::lock_guard<std::mutex> L(Lock);
            Heard.push_back(It.Path);
            Ticks.push_back(Tick);
        };
        TheDeck->OnSkipped = [this](const TDeckItem& It, TPcmSourceState, const std::string& Why) {
            std::lock_guard<std::mutex> L(Lock);
            Skipped.push_back(It.Path);
            Whys.push_back(Why);
        };
        TheDeck->OnIdle = [this] { Idle = true; };
        Playout->OnEvent = [this](const TMixerEvent& E, uint64_t Tick) { TheDeck->HandleEvent(E, Tick); };
        Playout->AddSink(Sink);
        Playout->Start();
        TheDeck->Start();
    }
    void TearDown() override {
        if (TheDeck) TheDeck->Stop();
        if (Playout) Playout->Stop();
    }
    std::string Tone(int Hz, double Sec, const std::string& Ext = ".wav") {
        const std::string F = Dir.File(std::to_string(Hz) + Ext);
        MakeTone(F, Hz, Sec);
        return F;
    }
    // Waits until Count items were heard.
    bool WaitHeard(size_t Count) {
        return WaitUntil(
            [&] {
                std::lock_guard<std::mutex> L(Lock);
                return Heard.size() >= Count;
            },
            10000);
    }
    // Frames from the first to the last sounding sample, and how much of that
    // is silence the mixer put in because a decoder was late (runs of zeros
    // longer than a tone's zero crossings): on a busy machine a late decoder
    // is heard as a pause, never as lost or doubled frames.
    struct TSpan {
        size_t Sounding = 0; // the span without the inserted silence
        size_t Inserted = 0;
    };
    static TSpan SoundingSpan(const std::vector<int16_t>& S) {
        constexpr size_t LongZeros = 32;
        TSpan R;
        size_t First = S.size(), Last = 0;
        for (size_t I = 0; I < S.size(); ++I)
            if (S[I] != 0) {
                First = std::min(First, I);
                Last = I;
            }
        if (First >= S.size()) return R;
        size_t Run = 0;
        for (size_t I = First; I <= Last; ++I) {
            if (S[I] == 0) {
                ++Run;
                continue;
            }
            if (Run >= LongZeros) R.Inserted += Run;
            Run = 0;
        }
        R.Sounding = Last - First + 1 - R.Inserted;
        return R;
    }
    // Inserted silence a test lets pass where timing is checked at all.
    static void ExpectFewPauses(const TSpan& Span) {
        if (CTimingChecked) {
            EXPECT_LT(Span.Inserted / 44100.0, CMaxListenerGapSec) << "pauses from late decoders";
        }
    }

    TTempDir Dir;
    TPcmMixer Mixer{Format};
    std::shared_ptr<TRecorder> Sink = std::make_shared<TRecorder>();
    std::unique_ptr<TPcmPlayout> Playout;
    std::unique_ptr<TTrackDeck> TheDeck;
    std::vector<std::string> Files;
    std::mutex Lock;
    std::vector<std::string> Heard, Skipped, Whys;
    std::vector<uint64_t> Ticks;
    std::atomic<bool> Idle{false};
};

} // namespace

TEST_F(Deck, ItemsJoinSampleExactAndBrokenOnesAreSkipped) {
    WriteFileText(Dir.File("broken.mp3"), std::string(30000, '\x21'));
    Files = {Tone(300, 1.5), Dir.File("missing.wav"), Dir.File("broken.mp3"), Tone(500, 1.5, ".mp3"),
             Tone(700, 1.5)};
    Run(0);
    ASSERT_TRUE(WaitUntil([&] { return Idle.load(); }, 30000));
    const auto S = Sink->Take();
    EXPECT_EQ(ToneOrder(ToneRuns(S, Format.Rate, {300, 500, 700}, 0.05)), (std::vector<int>{300, 500, 700}));
    // Three tones of 66150 frames each, the first frame of each a zero crossing.
    const TSpan Span = SoundingSpan(S);
    EXPECT_NEAR(static_cast<double>(Span.Sounding), 3 * 66150.0 - 1, 1) << "no frame lost or added at a join";
    ExpectFewPauses(Span);
    std::lock_guard<std::mutex> L(Lock);
    EXPECT_EQ(Heard, (std::vector<std::string>{Files[0], Files[3], Files[4]}));
    EXPECT_EQ(Skipped, (std::vector<std::string>{Files[1], Files[2]}));
    for (const auto& W : Whys)
        EXPECT_NE(W, "");
    ASSERT_EQ(Ticks.size(), 3u);
    EXPECT_LT(Ticks[0], Ticks[1]);
    EXPECT_LT(Ticks[1], Ticks[2]);
    // The second item's length apart, and a late decoder's pause on top.
    EXPECT_GE(static_cast<double>(Ticks[2] - Ticks[1]), 1500 - 30)
        << "each heard when its first frame goes out";
    EXPECT_LE(static_cast<double>(Ticks[2] - Ticks[1]), 1500 + 30 + Span.Inserted * 1000.0 / 44100.0)
        << "each heard when its first frame goes out";
}

TEST_F(Deck, ACrossfadeOverlapsTheItemsForItsLength) {
    Files = {Tone(400, 3), Tone(900, 3)};
    Run(1000);
    ASSERT_TRUE(WaitUntil([&] { return Idle.load(); }, 30000));
    const auto S = Sink->Take();
    const auto Low = ToneLevels(S, Format.Rate, 400, 50);
    const auto High = ToneLevels(S, Format.Rate, 900, 50);
    int Together = 0;
    for (size_t I = 0; I < Low.size(); ++I)
        Together += Low[I] > 200 && High[I] > 200;
    EXPECT_NEAR(Together * 0.05, 1.0, 0.2) << "both heard together for the fade's length";
    const TSpan Span = SoundingSpan(S);
    EXPECT_NEAR(Span.Sounding / 44100.0, 5.0, 0.05) << "the fade takes its length off the two items";
    ExpectFewPauses(Span);
}

TEST_F(Deck, AnItemAskedForIsPlayedAtOnceAndTheListGoesOnFromIt) {
    Files = {Tone(300, 20), Tone(500, 1), Tone(700, 1)};
    Run(0);
    ASSERT_TRUE(WaitHeard(1));
    TheDeck->PlayNow(TDeckItem{Files[1], 0, 0, 1});
    ASSERT_TRUE(WaitUntil([&] { return Idle.load(); }, 30000));
    const auto S = Sink->Take();
    EXPECT_EQ(ToneOrder(ToneRuns(S, Format.Rate, {300, 500, 700}, 0.05)), (std::vector<int>{300, 500, 700}));
    std::lock_guard<std::mutex> L(Lock);
    EXPECT_EQ(Heard, (std::vector<std::string>{Files[0], Files[1], Files[2]}));
}

TEST_F(Deck, AnItemAddedAfterTheLastIsPlayedWhenTheDeckIsToldOfIt) {
    Files = {Tone(300, 2)};
    const std::string Added = Tone(700, 1);
    Run(0);
    ASSERT_TRUE(WaitHeard(1));
    // The deck has looked already: nothing followed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard<std::mutex> L(Lock);
        Files.push_back(Added);
    }
    TheDeck->Reprepare();
    ASSERT_TRUE(WaitUntil([&] { return Idle.load(); }, 30000));
    const auto S = Sink->Take();
    EXPECT_EQ(ToneOrder(ToneRuns(S, Format.Rate, {300, 700}, 0.05)), (std::vector<int>{300, 700}));
    const TSpan Span = SoundingSpan(S);
    EXPECT_NEAR(static_cast<double>(Span.Sounding), 3 * 44100.0 - 1, 1) << "joined without a frame lost";
    ExpectFewPauses(Span);
}
