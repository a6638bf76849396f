// The decoded effects of the bus with the real FFmpeg: the pads' files are
// decoded in the background within the memory bounds, a changed file is not
// used, and a pad made ready is on air from its first press without a decoder.
#include "bus_reader.h"

#include "engine/ufxcache.h"
#include "engine/umixer.h"
#include "support/audio.h"
#include "support/enginewatch.h"
#include "support/listener.h"
#include "support/procs.h"
#include "support/program.h"
#include "support/tempdir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// BytesPerSec is 48000 × 4 = 192000, four bytes a frame for two channels of 16-bit samples; every
// bound and expected size below is written in it.
constexpr int Rate = 48000;
constexpr size_t BytesPerSec = Rate * 4;

class Cache : public ::testing::Test {
  protected:
    // Waits up to 3 s for every child FFmpeg to exit, so a decoder the cache leaves behind fails
    // the test that started it and not a later one.
    void TearDown() override {
        EXPECT_TRUE(WaitUntil([] { return ChildFFmpegs().empty(); }, 3000)) << "no decoder is left running";
    }
    std::string Tone(const std::string& Name, int Hz, double Seconds) {
        const std::string Path = Dir.File(Name);
        MakeTone(Path, Hz, Seconds);
        return Path;
    }
    // True once the cache no longer reports background warming, within 15 s; the tests assert on
    // it before calling Find, because a pass still running would leave entries missing.
    static bool Settle(TFxEffectCache& C) {
        return WaitUntil([&] { return !C.Warming(); }, 15000);
    }
    // A null TPcm counts as 0 bytes, so an entry that was not kept meets an expected size of 0 in
    // the same comparison as a decoded one.
    static size_t Bytes(const TFxEffectCache::TPcm& P) { return P ? P->size() : 0; }

    TTempDir Dir;
};

} // namespace

TEST_F(Cache, ThePadsFilesAreDecodedWithinItsBounds) {
    // One second of audio an effect, two and a half in all.
    TFxEffectCache C(BytesPerSec, BytesPerSec * 5 / 2);
    // Expected sizes: A 0.5 s = 96000, B 0.8 s = 153600 and D 0.9 s = 172800 bytes, together
    // 422400 within the 480000 bound. E's 115200 would bring the total to 537600, so E is refused.
    // Long's 2 s is over the 1 s an effect may take.
    const std::string A = Tone("a.wav", 1000, 0.5), B = Tone("b.wav", 1200, 0.8),
                      Long = Tone("long.wav", 500, 2), D = Tone("d.wav", 1500, 0.9),
                      E = Tone("e.wav", 2000, 0.6), Played = Tone("p.wav", 700, 0.3);
    const std::string Garbage = Dir.File("garbage.wav");
    WriteFileText(Garbage, "no audio here");
    // The missing path and the garbage file sit in the middle of the list, so the files after them
    // only get decoded if a failed decode does not end the pass.
    C.KeepReady({A, B, Dir.File("missing.wav"), Garbage, Long, D, E}, Rate, 2, "ffmpeg");
    ASSERT_TRUE(Settle(C));

    const struct {
        std::string Path;
        double Seconds; // 0: not kept
        const char* Why;
    } Cases[] = {
        {A, 0.5, "decoded whole"}, {B, 0.8, "decoded whole"},
        {D, 0.9, "decoded whole"}, {Long, 0, "longer than an effect may be"},
        {Garbage, 0, "no audio"},  {E, 0, "no room left: the other pads came first"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Path + ": " + Case.Why);
        // The tolerance is 0.03 s = 5760 bytes, which lets the decoded length differ slightly from
        // the tone's length; cases with 0 seconds must come out at 0 within it.
        EXPECT_NEAR(static_cast<double>(Bytes(C.Find(Case.Path, Rate, 2))), Case.Seconds * BytesPerSec,
                    0.03 * BytesPerSec);
    }
    // Find matches on rate and channels as well: A decoded at 48000 is not returned for 44100.
    EXPECT_EQ(C.Find(A, 44100, 2), nullptr) << "another format is another decoding";
    EXPECT_LE(C.TotalBytes(), BytesPerSec * 5 / 2);

    // An effect played on demand is kept when it fits beside the pads.
    TFxEffectCache::TKey Key;
    // Played was never in a pad list; the test requires KeyOf to succeed for an existing file
    // before handing Keep its samples.
    ASSERT_TRUE(TFxEffectCache::KeyOf(Played, Rate, 2, Key));
    // 0.3 s is 57600 bytes; 422400 + 57600 = 480000, exactly the total bound, so Keep accepts an
    // entry that lands on the limit.
    EXPECT_TRUE(C.Keep(Key, std::string(BytesPerSec * 3 / 10, '\1')));
    EXPECT_NE(C.Find(Played, Rate, 2), nullptr);
    // 0.9 s is 172800 bytes over a full cache; every entry other than Played still belongs to a
    // listed pad, so nothing can be evicted and Keep returns false.
    TFxEffectCache::TKey Big = Key;
    Big.Path = Long;
    EXPECT_FALSE(C.Keep(Big, std::string(BytesPerSec * 9 / 10, '\1'))) << "no pad makes room for it";

    // Other pads: what no pad holds any more makes room, least recently played first.
    C.KeepReady({E, A}, Rate, 2, "ffmpeg");
    // With the list now {E, A}, B and D are no longer pads and may be evicted. Evicting B alone is
    // enough: 480000 − 153600 + 115200 = 441600, within the bound.
    ASSERT_TRUE(Settle(C));
    EXPECT_NEAR(static_cast<double>(Bytes(C.Find(E, Rate, 2))), 0.6 * BytesPerSec, 0.03 * BytesPerSec);
    EXPECT_NE(C.Find(A, Rate, 2), nullptr);
    EXPECT_NE(C.Find(Played, Rate, 2), nullptr) << "played last, it stays";
    EXPECT_EQ(C.Find(B, Rate, 2), nullptr) << "the oldest went first";
    EXPECT_LE(C.TotalBytes(), BytesPerSec * 5 / 2);

    // A file changed since it was decoded is not used, and decoded anew.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The 20 ms sleep before the rewrite makes A's modification time differ from the one recorded
    // at decoding, so Find must treat the entry as stale.
    MakeTone(A, 1000, 0.2);
    EXPECT_EQ(C.Find(A, Rate, 2), nullptr);
    // The same list again decodes the stale A anew; expected size 0.2 s = 38400 bytes.
    C.KeepReady({E, A}, Rate, 2, "ffmpeg");
    ASSERT_TRUE(Settle(C));
    EXPECT_NEAR(static_cast<double>(Bytes(C.Find(A, Rate, 2))), 0.2 * BytesPerSec, 0.03 * BytesPerSec);
}

TEST_F(Cache, StoppingEndsTheDecodingAtOnce) {
    // A decoder that takes its time (a long effect on a busy machine).
    const std::string Slow = Dir.File("slow-decoder");
    // The script execs sleep, so the decoder process runs under the name sleep, which is what
    // Decoders counts among this process's children.
    WriteFileText(Slow, "#!/bin/sh\nexec sleep 30\n");
    ASSERT_EQ(chmod(Slow.c_str(), 0755), 0);
    const std::string Pad = Tone("pad.wav", 440, 0.2);
    auto Decoders = [] { return ChildrenRunning(getpid(), "sleep"); };
    // Held by unique_ptr so the cache can be destroyed in the middle of a decode at the end.
    auto C = std::make_unique<TFxEffectCache>();
    C->KeepReady({Pad}, Rate, 2, Slow);
    ASSERT_TRUE(WaitUntil([&] { return Decoders().size() == 1; }, 5000));
    EXPECT_TRUE(C->Warming());
    // StopWarming has to end the decoder within 1 s, well before sleep's 30 s, and leave no entry
    // for Pad.
    C->StopWarming();
    EXPECT_TRUE(WaitUntil([&] { return Decoders().empty(); }, 1000)) << "the decoder ends with the warming";
    EXPECT_FALSE(C->Warming());
    EXPECT_EQ(C->Find(Pad, Rate, 2), nullptr);

    C->KeepReady({Pad}, Rate, 2, Slow);
    ASSERT_TRUE(WaitUntil([&] { return Decoders().size() == 1; }, 5000)) << "resumed";
    // The pids are kept so that an unchanged list shows the same decoder still running, not one
    // started again.
    const std::vector<pid_t> Resumed = Decoders();
    C->KeepReady({Pad}, Rate, 2, Slow); // the pads shown again
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Decoders(), Resumed) << "the same list leaves the decoding under way alone";
    // A different decoder program makes the list a new one: the sleeping decoder is ended and
    // ffmpeg then decodes the pad.
    C->KeepReady({Pad}, Rate, 2, "ffmpeg");
    EXPECT_TRUE(WaitUntil([&] { return Decoders().empty(); }, 1000)) << "a new list calls the decoding off";
    ASSERT_TRUE(Settle(*C));
    EXPECT_NE(C->Find(Pad, Rate, 2), nullptr);

    const std::string Other = Tone("other.wav", 500, 0.2);
    // The check after reset has no wait, so destroying the cache must end the running decoder
    // before the destructor returns.
    C->KeepReady({Other, Pad}, Rate, 2, Slow);
    ASSERT_TRUE(WaitUntil([&] { return Decoders().size() == 1; }, 5000));
    C.reset();
    EXPECT_TRUE(Decoders().empty()) << "and with the cache";
}

TEST_F(Cache, APadMadeReadyIsOnAirFromItsFirstPress) {
    const std::string Pad = Tone("pad.wav", 1000, 1.0);
    auto Shared = std::make_shared<TFxEffectCache>();
    Shared->KeepReady({Pad}, Rate, 2, "ffmpeg");
    ASSERT_TRUE(Settle(*Shared));
    // The feeder gets the cache warmed above as its last argument, so the pad's samples are
    // already in memory when it is pressed.
    TFxBusFeeder Bus(MixerPickPort(FxBusBasePort), Rate, 2, "ffmpeg", Shared);
    Bus.Start();
    ASSERT_TRUE(WaitUntil([&] { return Bus.ListenReady(); }, 5000));
    TBusReader R(Bus.Port());
    ASSERT_TRUE(WaitUntil([&] { return Bus.ClientCount() == 1; }, 5000));

    Bus.PlayEffect(Pad);
    // DecoderSeen is sampled while waiting for playback to start and every 10 ms while it plays;
    // any FFmpeg child in that time means the pad was decoded rather than played from memory.
    bool DecoderSeen = false;
    ASSERT_TRUE(WaitUntil(
        [&] {
            DecoderSeen = DecoderSeen || !ChildFFmpegs().empty();
            return Bus.EffectPlaying();
        },
        5000));
    while (Bus.EffectPlaying()) {
        DecoderSeen = DecoderSeen || !ChildFFmpegs().empty();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(DecoderSeen) << "played from memory";
    // The extra 100 ms lets the last samples reach the reader before Left is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<int16_t> S = R.Left();
    const auto L1000 = ToneLevels(S, Rate, 1000, 100);
    // 9 to 11 windows above 1500 for the one-second tone allows one window of slack at either
    // edge; fewer means the effect was cut short, more that it played twice.
    const auto Heard = std::count_if(L1000.begin(), L1000.end(), [](double L) { return L > 1500; });
    EXPECT_GE(Heard, 9) << "the whole second of it";
    EXPECT_LE(Heard, 11) << "once";
}
