// The on-air mixer's arithmetic: gain ramps, crossfades, sample-exact joins,
// clipping, the moment effects start, volume, and the events in order.
#include "engine/upcmmixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

// Both formats run at 8000 frames per second, which is the rate the tone check below divides by.
// They differ only in channel count.
const TPcmFormat Mono{8000, 1};
const TPcmFormat Stereo{8000, 2};

// Frames of one constant value on every channel.
std::shared_ptr<const std::string> Constant(int16_t Value, size_t Frames, const TPcmFormat& F = Mono) {
    // There is one int16 sample per channel per frame, interleaved, so 80 stereo frames take 160
    // samples.
    std::vector<int16_t> S(Frames * static_cast<size_t>(F.Channels), Value);
    // The byte length is the sample count × 2, the size of an int16.
    return std::make_shared<const std::string>(reinterpret_cast<const char*>(S.data()), S.size() * 2);
}

std::unique_ptr<TPcmSource> Memory(int16_t Value, size_t Frames, const TPcmFormat& F = Mono) {
    return std::make_unique<TMemorySource>(Constant(Value, Frames, F), F);
}

// A source whose frames arrive when the test says so, and that finishes as told.
class TFedSource : public TPcmSource {
  public:
    explicit TFedSource(int16_t Value) : FValue(Value) {}
    // Read hands out at most *FAvailable frames and takes them off the count. It writes one sample
    // per frame, so this source is used only with mono mixers.
    size_t Read(int16_t* Out, size_t Frames) override {
        const size_t N = std::min(Frames, *FAvailable);
        for (size_t I = 0; I < N; ++I)
            Out[I] = FValue;
        *FAvailable -= N;
        return N;
    }
    // The state is Playing while frames remain. When they run out it reports FFinal, and while
    // FFinal is still Playing the source counts as not ready rather than finished.
    TPcmSourceState State() override { return *FAvailable ? TPcmSourceState::Playing : *FFinal; }
    std::string Why() override { return *FFinal == TPcmSourceState::Failed ? "broken" : ""; }
    // Both fields are shared pointers, so the test keeps handles to them after the source has been
    // moved into the mixer.
    std::shared_ptr<size_t> FAvailable = std::make_shared<size_t>(0);
    std::shared_ptr<TPcmSourceState> FFinal = std::make_shared<TPcmSourceState>(TPcmSourceState::Playing);

  private:
    int16_t FValue;
};

// MixFrames mixes in whole blocks and rounds Frames up: 160 frames with blocks of 80 make two Mix
// calls. The output is interleaved.
std::vector<int16_t> MixFrames(TPcmMixer& M, size_t Frames, size_t Block = 80) {
    std::vector<int16_t> All;
    std::vector<int16_t> Buf(Block * static_cast<size_t>(M.Format().Channels));
    for (size_t Done = 0; Done < Frames; Done += Block) {
        M.Mix(Buf.data(), Block);
        All.insert(All.end(), Buf.begin(), Buf.end());
    }
    return All;
}

std::string Describe(const std::vector<TMixerEvent>& Events) {
    std::string S;
    for (const auto& E : Events) {
        const char* K = E.Kind == TMixerEvent::TKind::FirstSample ? "first"
                        : E.Kind == TMixerEvent::TKind::Finished  ? "finished"
                                                                  : "removed";
        S += std::string(K) + "(" + std::to_string(E.Input) + "@" + std::to_string(E.AtFrame);
        if (E.Kind == TMixerEvent::TKind::Finished) S += std::string(",") + SourceStateName(E.State);
        S += ") ";
    }
    return S;
}

} // namespace

TEST(GainRamp, MovesLinearlyAndLandsOnItsTarget) {
    TGainRamp R;
    R.Gain = 0;
    // The ramp reaches 1.0 over 4 frames in steps of 0.25. The first Next still returns the
    // starting gain of 0, and after the target the gain stays at 1.
    R.Set(1.0, 4);
    std::vector<double> G;
    for (int I = 0; I < 6; ++I)
        G.push_back(R.Next());
    EXPECT_EQ(G, (std::vector<double>{0, 0.25, 0.5, 0.75, 1, 1}));
    R.Set(0.2, 0);
    EXPECT_DOUBLE_EQ(R.Next(), 0.2) << "a ramp of no frames applies at once";
}

TEST(PcmMixer, FadesInAndOutFrameByFrame) {
    TPcmMixer M(Mono);
    // The input fades in from 0 over 100 frames, so frame K gets 10000 × K / 100: frame 25 gives
    // 2500, and from frame 100 on the value is 10000.
    const auto Id = M.Add(Memory(10000, 1000), 1.0, 100);
    auto Out = MixFrames(M, 160);
    for (size_t K : {0u, 1u, 25u, 50u, 99u, 100u, 150u})
        EXPECT_EQ(Out[K], static_cast<int16_t>(std::lround(10000.0 * std::min<double>(K, 100) / 100))) << K;
    // The fade runs to 0 over 80 frames, and the true asks for the input to be taken out at the
    // end. Frame 40 gives 5000 and frame 79 gives 10000 × 1/80 = 125.
    ASSERT_TRUE(M.Ramp(Id, 0.0, 80, true));
    Out = MixFrames(M, 160);
    EXPECT_EQ(Out[0], 10000);
    EXPECT_EQ(Out[40], 5000);
    EXPECT_EQ(Out[79], 125);
    EXPECT_EQ(Out[80], 0) << "faded out and taken out";
    EXPECT_FALSE(M.Has(Id));
    // The removal is at frame 240: 160 frames of the first pass plus the 80-frame fade.
    EXPECT_EQ(Describe(M.TakeEvents()), "first(1@0) removed(1@240) ");
}

TEST(PcmMixer, ACrossfadeSoundsBothTracksForItsWholeLength) {
    TPcmMixer M(Stereo);
    const auto A = M.Add(Memory(8000, 4000, Stereo));
    MixFrames(M, 160);
    // The crossfade starts after 160 frames and lasts 400. A fades down while B fades up.
    const auto B = M.Crossfade(A, Memory(-16000, 4000, Stereo), 400);
    ASSERT_NE(B, 0u);
    const auto Out = MixFrames(M, 480);
    for (size_t K = 0; K < 480; ++K) {
        const double W = std::min<double>(K, 400) / 400.0;
        // At K = 200, W = 0.5, so the expected value is 4000 − 8000 = −4000. From K = 400 on only
        // B sounds, at −16000.
        const auto Want = static_cast<int16_t>(std::nearbyint(8000 * (1 - W) - 16000 * W));
        ASSERT_NEAR(Out[K * 2], Want, 1) << "frame " << K;
        ASSERT_EQ(Out[K * 2], Out[K * 2 + 1]) << "both channels alike";
    }
    EXPECT_FALSE(M.Has(A));
    EXPECT_TRUE(M.Has(B));
    // B starts at frame 160, and A is removed at 160 + 400 = 560.
    EXPECT_EQ(Describe(M.TakeEvents()), "first(1@0) first(2@160) removed(1@560) ");
}

TEST(PcmMixer, AQueuedTrackFollowsSampleExactWithinTheBlock) {
    TPcmMixer M(Mono);
    const auto A = M.Add(Memory(1000, 1000));
    const auto B = M.Follow(A, Memory(2000, 300));
    // A second Follow on the same input queues behind the track already following it.
    const auto C = M.Follow(A, Memory(3000, 300)); // behind B
    ASSERT_NE(B, 0u);
    ASSERT_NE(C, 0u);
    // Blocks of 480 frames put the joins at 1000 and 1300 in the middle of a block, so the
    // handover has to happen mid-block.
    const auto Out = MixFrames(M, 1680, 480);
    EXPECT_EQ(Out[999], 1000);
    EXPECT_EQ(Out[1000], 2000) << "no frame lost or added at the join";
    EXPECT_EQ(Out[1299], 2000);
    EXPECT_EQ(Out[1300], 3000);
    EXPECT_EQ(Out[1599], 3000);
    EXPECT_EQ(Out[1600], 0);
    EXPECT_EQ(M.InputCount(), 0u);
    EXPECT_EQ(Describe(M.TakeEvents()),
              "first(1@0) finished(1@1000,ended) first(2@1000) finished(2@1300,ended) "
              "first(3@1300) finished(3@1600,ended) ");
}

TEST(PcmMixer, ASourceThatFailsIsSkippedAndTheNextGoesOn) {
    TPcmMixer M(Mono);
    auto Broken = std::make_unique<TFedSource>(500);
    *Broken->FFinal = TPcmSourceState::Failed;
    const auto A = M.Add(Memory(1000, 100));
    M.Follow(A, std::move(Broken));
    M.Follow(A, Memory(2000, 100));
    const auto Out = MixFrames(M, 240);
    EXPECT_EQ(Out[99], 1000);
    EXPECT_EQ(Out[100], 2000) << "the broken item takes no time at all";
    const auto Events = M.TakeEvents();
    // Index 2 is the broken source's finish event, carrying Failed and its Why text.
    ASSERT_EQ(Events.size(), 5u) << Describe(Events);
    EXPECT_EQ(Events[2].State, TPcmSourceState::Failed);
    EXPECT_EQ(Events[2].Why, "broken");
}

TEST(PcmMixer, ASourceNotReadyYetIsSilentButNotFinished) {
    TPcmMixer M(Mono);
    auto Late = std::make_unique<TFedSource>(700);
    auto Available = Late->FAvailable;
    auto Final = Late->FFinal;
    const auto Id = M.Add(std::move(Late));
    auto Out = MixFrames(M, 80);
    // A source that has no frames yet and is not finished gives silence but stays in the mixer.
    EXPECT_EQ(Out[0], 0);
    EXPECT_TRUE(M.Has(Id));
    *Available = 30;
    Out = MixFrames(M, 80);
    EXPECT_EQ(Out[29], 700);
    EXPECT_EQ(Out[30], 0);
    *Final = TPcmSourceState::Stalled;
    MixFrames(M, 80);
    EXPECT_FALSE(M.Has(Id));
    // The first sample is at frame 80 because frames arrived only in the second pass. The finish
    // is at frame 160, at the end of the third pass, once the source reports Stalled.
    EXPECT_EQ(Describe(M.TakeEvents()), "first(1@80) finished(1@160,stalled) ");
}

TEST(PcmMixer, SumsClipToTheSampleRange) {
    struct TCase {
        int16_t A, B, Want;
    } Cases[] = {{30000, 30000, 32767}, {-30000, -30000, -32768}, {30000, -30000, 0}, {12000, 13000, 25000}};
    for (const auto& C : Cases) {
        TPcmMixer M(Mono);
        M.Add(Memory(C.A, 80));
        M.Add(Memory(C.B, 80));
        EXPECT_EQ(MixFrames(M, 80)[40], C.Want) << C.A << " + " << C.B;
    }
}

TEST(PcmMixer, AnEffectStartsAtTheFirstFrameOfTheNextBlockAndPlaysItsLength) {
    TPcmMixer M(Mono);
    M.Add(Memory(1000, 8000));
    MixFrames(M, 240);
    // 130 frames of 4000 at gain 0.5 add 2000 on top of the 1000 already playing, which gives
    // 3000.
    const auto Fx = M.PlayEffect(Constant(4000, 130), 0.5);
    ASSERT_NE(Fx, 0u);
    const auto Out = MixFrames(M, 240);
    EXPECT_EQ(Out[0], 3000) << "the effect is in the very first frame mixed after the press";
    EXPECT_EQ(Out[129], 3000);
    EXPECT_EQ(Out[130], 1000) << "and lasts exactly its own length";
    EXPECT_FALSE(M.Has(Fx));
    const auto Events = M.TakeEvents();
    ASSERT_GE(Events.size(), 3u) << Describe(Events);
    // Event 1 is the effect's first sample, at frame 240, where the earlier pass ended. Event 2 is
    // its end, 130 frames later.
    EXPECT_EQ(Events[1].AtFrame, 240u);
    EXPECT_EQ(Events[2].AtFrame, 240u + 130u);
}

TEST(PcmMixer, VolumeRampsOverTheSum) {
    TPcmMixer M(Mono);
    M.Add(Memory(20000, 1000));
    // A ramp of 0 frames sets the volume at once, so 20000 becomes 10000.
    M.SetVolume(0.5, 0);
    EXPECT_EQ(MixFrames(M, 80)[0], 10000);
    // Over 80 frames the volume goes from 0.5 to 1.0: frame 40 is at 0.75, which gives 15000, and
    // frame 100 is past the ramp, which gives 20000.
    M.SetVolume(1.0, 80);
    const auto Out = MixFrames(M, 160);
    EXPECT_EQ(Out[0], 10000);
    EXPECT_EQ(Out[40], 15000);
    EXPECT_EQ(Out[100], 20000);
}

TEST(ToneSource, KeepsItsPhaseAcrossReadsAndEndsAtItsLength) {
    TToneSource One(Stereo, 1000, 0.5, 100), Split(Stereo, 1000, 0.5, 100);
    std::vector<int16_t> A(200), B(200);
    EXPECT_EQ(One.Read(A.data(), 100), 100u);
    EXPECT_EQ(Split.Read(B.data(), 37), 37u);
    // B.data() + 74 is 37 stereo frames in. Only 63 frames remain of the tone's 100, so the read
    // stops there and the state turns to Ended.
    EXPECT_EQ(Split.Read(B.data() + 74, 200), 63u) << "no more than its length";
    EXPECT_EQ(A, B);
    EXPECT_EQ(Split.State(), TPcmSourceState::Ended);
    EXPECT_EQ(A[4], A[5]) << "every channel alike";
    // Index 4 is frame 2, and sin(2π × 1000 × 2 / 8000) = sin(π/2) = 1, so the expected sample is
    // lround(16383.5) = 16384.
    EXPECT_EQ(A[4], static_cast<int16_t>(
                        std::lround(32767 * 0.5 * std::sin(2 * std::numbers::pi * 1000 * 2 / 8000.0))));
}
