// Decoders, the mixer and one long-lived encoder on one connection to a real
// icecast2 (an Icecast mount, and a SHOUTcast v1 source port): what a listener
// hears, in order, with no hole where the tracks join, broken items skipped
// without the listener noticing, and a crossfade that sounds both tracks.
#include "engine/ufxcache.h"
#include "engine/uonairoutput.h"
#include "engine/upcmplayout.h"
#include "onair_profile.h"
#include "support/audio.h"
#include "support/icecast.h"
#include "support/listener.h"
#include "support/procs.h"
#include "support/program.h"
#include "support/streamlistener.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

// The same password goes to the server and, through the shared profile helper, to the source, so
// the output's connection is accepted.
const char* const Password = OnAirCorePassword;
// Every decoder, tone source, the mixer and the output are built with this one format, 44.1 kHz
// stereo.
const TPcmFormat Format{44100, 2};

// The mixer holds the inputs; the playout pulls mixed audio from it into the on-air output's sink
// and reports mixer events, which are kept in Events under Lock. The mixer and the event list live
// for the whole test, so a test that loops over cases must empty both between cases.
class OnAirChain : public ::testing::Test {
  protected:
    static TStreamProfile Profile(TServerType Type, int Port, const std::string& Mount) {
        return OnAirCoreProfile(Type, Port, Mount);
    }
    // Each item is its own ffmpeg decoder from the file's start; a missing or undecodable file is
    // reported later as a Finished event with the Failed state, not here.
    std::unique_ptr<TPcmSource> File(const std::string& Path) {
        return std::make_unique<TDecoderSource>("ffmpeg", FileDecoderArgs(Path, 0, Format), Format);
    }
    // Starts the playout into Out; events are recorded.
    void Play(TOnAirOutput& Out) {
        // Each call builds a new playout, replacing any earlier one.
        Playout = std::make_unique<TPcmPlayout>(Mixer, 10, 100);
        // Events is read on the test thread by Seen, so every push is made under Lock.
        Playout->OnEvent = [this](const TMixerEvent& E, uint64_t) {
            std::lock_guard<std::mutex> L(Lock);
            Events.push_back(E);
        };
        // The sink is added before Start so that the first mixed block already reaches the
        // encoder.
        Playout->AddSink(Out.Sink());
        Playout->Start();
    }
    bool Seen(TMixerEvent::TKind Kind, TPcmMixer::TId Id) {
        std::lock_guard<std::mutex> L(Lock);
        return std::any_of(Events.begin(), Events.end(),
                           [&](auto& E) { return E.Kind == Kind && E.Input == Id; });
    }
    // The listener's stream decoded (mono, 16 kHz).
    std::vector<int16_t> Heard(const TStreamListener& L) {
        WriteFileText(Dir.File("heard.mp3"), L.Bytes);
        return RecordListener(Dir.File("heard.mp3"), 120);
    }

    TTempDir Dir;
    TPcmMixer Mixer{Format};
    std::unique_ptr<TPcmPlayout> Playout;
    std::mutex Lock;
    std::vector<TMixerEvent> Events;
};

} // namespace

TEST_F(OnAirChain, TracksJoinWithoutAHoleAndBrokenItemsAreSkippedOnOneConnection) {
    const std::vector<int> Tones{300, 500, 700};
    for (int Hz : Tones)
        MakeTone(Dir.File(std::to_string(Hz) + ".mp3"), Hz, 2.5);
    // 30000 copies of one byte are not a decodable MP3, so this item's decoder fails after the
    // file is found, unlike missing.mp3.
    WriteFileText(Dir.File("broken.mp3"), std::string(30000, '\x33'));
    // The third option opens the SHOUTcast v1 source port too, so one server serves both cases.
    TIcecastServer Server(TIcecastOptions{Password, "admin-pw", true});
    struct TCase {
        TServerType Type;
        int Port;
        std::string Mount;
    } Cases[] = {
        {stIcecast2, Server.Port(), "/core.mp3"},
        {stShoutcast1, Server.ShoutcastSourcePort(), TIcecastServer::ShoutcastMount},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Mount);
        TStreamListener Listener(Server.Port(), C.Mount, true);
        TOnAirOutput Out;
        std::string Err;
        ASSERT_TRUE(Out.Start(Profile(C.Type, C.Port, C.Mount), Format, "ffmpeg", {}, Err)) << Err;
        // Every item follows First in the order added; the missing and broken ones are expected to
        // be skipped between 300 and 500 Hz.
        const auto First = Mixer.Add(File(Dir.File("300.mp3")));
        Mixer.Follow(First, File(Dir.File("missing.mp3")));
        Mixer.Follow(First, File(Dir.File("broken.mp3")));
        Mixer.Follow(First, File(Dir.File("500.mp3")));
        Mixer.Follow(First, File(Dir.File("700.mp3")));
        // A tone without end closes the list, so that the last join is heard too.
        const auto Last = Mixer.Follow(First, std::make_unique<TToneSource>(Format, 1100, 0.3));
        Play(Out);
        // The closing tone's first sample means every join before it has been played.
        ASSERT_TRUE(WaitUntil([&] { return Seen(TMixerEvent::TKind::FirstSample, Last); }, 30000));
        // The extra 1.5 s lets the last join and some of the closing tone reach the listener.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_FALSE(Out.Failed()) << Out.Error();
        Playout->Stop();
        // The closing tone never ends, and the mixer is shared with the next case, so it is
        // removed by hand.
        Mixer.Remove(Last);
        Out.Stop();
        ASSERT_TRUE(WaitUntil([&] { return Listener.Ended(); }, 10000));
        Listener.Join();
        EXPECT_EQ(Listener.Connections, 1) << "one connection for the whole broadcast";
        // Set by ToneRuns to the longest silent stretch heard; -1 stays only if it is never
        // written.
        int MaxSilentMs = -1;
        const auto Runs = ToneRuns(Heard(Listener), 16000, {300, 500, 700, 1100}, 0.05, &MaxSilentMs);
        EXPECT_EQ(ToneOrder(Runs), (std::vector<int>{300, 500, 700, 1100}));
        EXPECT_EQ(MaxSilentMs, 0) << "no silent stretch at any join, the broken items included";
        // Only 500 and 700 Hz sit between two joins; the first and last runs are cut by the start
        // and stop of the broadcast.
        for (const auto& R : Runs) {
            if (R.Hz == 500 || R.Hz == 700) {
                EXPECT_NEAR(R.Seconds, 2.5, 0.15) << R.Hz << " Hz is heard whole";
            }
        }
        {
            std::lock_guard<std::mutex> L(Lock);
            const auto Failed = std::count_if(Events.begin(), Events.end(), [](auto& E) {
                return E.Kind == TMixerEvent::TKind::Finished && E.State == TPcmSourceState::Failed;
            });
            EXPECT_EQ(Failed, 2) << "both broken items were told as failed";
            // Cleared so the next case counts only its own two failures.
            Events.clear();
        }
    }
}

TEST_F(OnAirChain, ACrossfadeSoundsBothTracksTogetherForItsLength) {
    TIcecastServer Server(TIcecastOptions{Password, "admin-pw"});
    TStreamListener Listener(Server.Port(), "/fade.mp3", true);
    TOnAirOutput Out;
    std::string Err;
    ASSERT_TRUE(Out.Start(Profile(stIcecast2, Server.Port(), "/fade.mp3"), Format, "ffmpeg", {}, Err)) << Err;
    // Two tones at half scale (-6 dBFS).
    const auto A = Mixer.Add(std::make_unique<TToneSource>(Format, 400, 0.5));
    Play(Out);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const auto B =
        Mixer.Crossfade(A, std::make_unique<TToneSource>(Format, 900, 0.5), Format.FramesOfMs(2000));
    ASSERT_NE(B, 0u);
    // A is removed once the fade has run its length.
    ASSERT_TRUE(WaitUntil([&] { return Seen(TMixerEvent::TKind::Removed, A); }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Playout->Stop();
    Out.Stop();
    ASSERT_TRUE(WaitUntil([&] { return Listener.Ended(); }, 10000));
    Listener.Join();
    ASSERT_EQ(Listener.Connections, 1);

    const auto S = Heard(Listener);
    const int Rate = 16000, WindowMs = 50;
    const auto Low = ToneLevels(S, Rate, 400, WindowMs);
    const auto High = ToneLevels(S, Rate, 900, WindowMs);
    // The loudest 400 Hz window is the reference; a tone counts as present above 5% of it.
    const double Full = *std::max_element(Low.begin(), Low.end());
    ASSERT_GT(Full, 1000);
    // Together counts windows with both tones present; From is the first window with 400 Hz and To
    // the last with 900 Hz. A 2 s fade gives about 40 windows of 50 ms, 2.0 s; the bounds of 1.5
    // to 2.3 s allow for the encoder and the window edges.
    int Together = 0, From = -1, To = -1;
    for (size_t I = 0; I < std::min(Low.size(), High.size()); ++I) {
        const bool Both = Low[I] > 0.05 * Full && High[I] > 0.05 * Full;
        Together += Both;
        if (Low[I] > 0.05 * Full && From < 0) From = static_cast<int>(I);
        if (High[I] > 0.05 * Full) To = static_cast<int>(I);
    }
    const double Seconds = Together * WindowMs / 1000.0;
    EXPECT_GE(Seconds, 1.5) << "both tones heard together";
    EXPECT_LE(Seconds, 2.3);
    // Between the first tone's start and the second's end, never below -30 dBFS.
    ASSERT_GE(From, 0);
    for (int I = From + 1; I < To; ++I) {
        const std::vector<int16_t> W(S.begin() + I * Rate * WindowMs / 1000,
                                     S.begin() + (I + 1) * Rate * WindowMs / 1000);
        EXPECT_GT(Rms(W), 32767 * 0.0316) << "no dip at " << I * WindowMs << " ms";
    }
}

TEST_F(OnAirChain, AnEffectFromTheCacheIsHeardOverTheMusicWhenPressed) {
    // A 0.6 s effect, decoded ahead by the cache; Find gives nullptr until it is ready at this
    // rate and channel count.
    MakeTone(Dir.File("pad.wav"), 1200, 0.6);
    TFxEffectCache Cache;
    Cache.KeepReady({Dir.File("pad.wav")}, Format.Rate, Format.Channels, "ffmpeg");
    ASSERT_TRUE(WaitUntil(
        [&] { return Cache.Find(Dir.File("pad.wav"), Format.Rate, Format.Channels) != nullptr; }, 10000));
    TIcecastServer Server(TIcecastOptions{Password, "admin-pw"});
    TStreamListener Listener(Server.Port(), "/fx.mp3", true);
    TOnAirOutput Out;
    std::string Err;
    ASSERT_TRUE(Out.Start(Profile(stIcecast2, Server.Port(), "/fx.mp3"), Format, "ffmpeg", {}, Err)) << Err;
    // The music is quiet, 0.05 of full scale, so the louder effect is the dominant tone while it
    // sounds.
    const auto Music = Mixer.Add(std::make_unique<TToneSource>(Format, 400, 0.05));
    Play(Out);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The effect is played over the music from the cached audio; an id of 0 means it was not
    // started.
    const auto Fx = Mixer.PlayEffect(Cache.Find(Dir.File("pad.wav"), Format.Rate, Format.Channels));
    ASSERT_NE(Fx, 0u);
    ASSERT_TRUE(WaitUntil([&] { return Seen(TMixerEvent::TKind::Finished, Fx); }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(Mixer.Has(Music)) << "the music goes on under and after the effect";
    Playout->Stop();
    Out.Stop();
    ASSERT_TRUE(WaitUntil([&] { return Listener.Ended(); }, 10000));
    Listener.Join();
    ASSERT_EQ(Listener.Connections, 1);
    const auto Runs = ToneRuns(Heard(Listener), 16000, {400, 1200}, 0.05);
    // Music, then the effect, then the music again, showing the effect plays over the music rather
    // than replacing it.
    ASSERT_EQ(ToneOrder(Runs), (std::vector<int>{400, 1200, 400}));
    EXPECT_NEAR(Runs[1].Seconds, 0.6, 0.15) << "the effect is heard whole, once";
}
