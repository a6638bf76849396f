// The effects bus feeder with the real FFmpeg decoding its effects, and a
// stand-in for the encoder's end of the connection: pacing, the connection
// on air during a track change, the single effect slot, files that cannot
// be played, and a taken port.
#include "bus_reader.h"

#include "base/ustrutil.h"
#include "engine/umixer.h"
#include "support/audio.h"
#include "support/enginewatch.h"
#include "support/http.h"
#include "support/listener.h"
#include "support/program.h"
#include "support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

namespace {

// A double (192000.0), so the pacing checks can multiply it by fractional seconds.
constexpr int Rate = 48000;
constexpr double BytesPerSec = Rate * 4.0;

class Feeder : public ::testing::Test {
  protected:
    // Each test gets a started feeder on a port picked from the bus range. The log is appended
    // under LogLock because the test thread reads it while OnLog may run on another thread.
    void SetUp() override {
        Bus = std::make_unique<TFxBusFeeder>(MixerPickPort(FxBusBasePort), Rate, 2, "ffmpeg");
        Bus->OnLog = [this](const std::string& M) {
            std::lock_guard<std::mutex> L(LogLock);
            Log += M + "\n";
        };
        Bus->Start();
        ASSERT_TRUE(WaitUntil([&] { return Bus->ListenReady(); }, 5000)) << LogText();
    }
    // Bus is reset first, so the feeder and any decoder it started are gone before the check that
    // no FFmpeg child remains.
    void TearDown() override {
        Bus.reset();
        EXPECT_TRUE(WaitUntil([] { return ChildFFmpegs().empty(); }, 2000)) << "no decoder is left running";
    }
    std::string LogText() {
        std::lock_guard<std::mutex> L(LogLock);
        return Log;
    }
    bool Logged(const std::string& Text) {
        // Polls the collected log for up to 5 s, since lines arrive asynchronously from the
        // feeder.
        return WaitUntil([&] { return Contains(LogText(), Text.c_str()); }, 5000);
    }
    std::unique_ptr<TBusReader> Connect(bool Reading = true) {
        // Waits until the feeder counts one client more than before, so the test's next step does
        // not race the accept; Reading false opens a connection that does not read yet.
        const int32_t Before = Bus->ClientCount();
        auto R = std::make_unique<TBusReader>(Bus->Port(), Reading);
        EXPECT_TRUE(WaitUntil([&] { return Bus->ClientCount() == Before + 1; }, 5000)) << LogText();
        return R;
    }
    // The reader has received some samples of the effect (not silence).
    static bool HeardSomething(const TBusReader& R, size_t From = 0) {
        // Any nonzero sample counts, because without an effect the feeder sends only zeros
        // (SilenceFollowsTheEncodersPaceWithASmallLead asserts that).
        for (int16_t S : R.Left(From))
            if (S != 0) return true;
        return false;
    }
    std::string Tone(int Hz, double Seconds) {
        // std::to_string prints six decimals, so Tone(1000, 1.5) writes "1000-1.500000.wav", the
        // name the log checks below look for.
        const std::string Path = Dir.File(std::to_string(Hz) + "-" + std::to_string(Seconds) + ".wav");
        MakeTone(Path, Hz, Seconds);
        return Path;
    }

    TTempDir Dir;
    std::mutex LogLock;
    std::string Log;
    std::unique_ptr<TFxBusFeeder> Bus;
};

} // namespace

TEST_F(Feeder, NormalisesItsFormat) {
    const struct {
        int32_t Port, Rate, Channels;
        int32_t WantPort, WantRate, WantChannels, WantBytesPerSec;
    } Cases[] = {
        {20000, 44100, 2, 20000, 44100, 2, 176400},
        {80, 0, 0, FxBusBasePort, 48000, 2, 192000},
        {20000, 22050, 1, 20000, 22050, 1, 44100},
        {20000, 48000, 5, 20000, 48000, 2, 192000},
    };
    for (const auto& C : Cases) {
        // No Start here, so no port is bound and only the normalised values are read.
        TFxBusFeeder F(C.Port, C.Rate, C.Channels, "ffmpeg");
        EXPECT_EQ(F.Port(), C.WantPort);
        EXPECT_EQ(F.SampleRate(), C.WantRate);
        EXPECT_EQ(F.Channels(), C.WantChannels);
        EXPECT_EQ(F.BytesPerSec(), C.WantBytesPerSec);
    }
}

TEST_F(Feeder, SilenceFollowsTheEncodersPaceWithASmallLead) {
    auto R = Connect();
    EXPECT_TRUE(Logged(FormatText("FX bus: encoder conectado :%d", Bus->Port())));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // With about 1.5 s elapsed the bounds are about 192000 × 1.75 = 336000 bytes at most and
    // 192000 × 1.0 = 192000 at least.
    const double Secs = R->SecondsSinceConnect();
    const double Got = static_cast<double>(R->Received());
    // Written as fast as the connection takes it, it would be megabytes: the
    // feeder stays within a fraction of a second of real time, either way.
    EXPECT_LT(Got, BytesPerSec * (Secs + 0.25)) << Got / BytesPerSec << " s of audio in " << Secs << " s";
    EXPECT_GT(Got, BytesPerSec * (Secs - 0.5)) << Got / BytesPerSec << " s of audio in " << Secs << " s";
    EXPECT_FALSE(HeardSomething(*R)) << "nothing but silence without an effect";
    // Four bytes a frame at two channels of 16 bits.
    EXPECT_EQ(R->Received() % 4, 0u) << "whole stereo frames";
}

TEST_F(Feeder, AnEncoderThatDoesNotReadYetGetsNoBacklog) {
    auto R = Connect(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // What waits in the socket is all the encoder will find when it starts
    // reading: the feeder held back instead of filling the buffers.
    EXPECT_LT(R->Unread(), BytesPerSec * 0.1) << R->Unread() / BytesPerSec << " s waiting";
    R->SetReading(true);
    const double ReadingFrom = R->SecondsSinceConnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const double Secs = R->SecondsSinceConnect() - ReadingFrom;
    // Received counts from the connect, yet it must stay under the reading time plus 0.25 s, so
    // the second spent not reading is never sent later as a burst.
    EXPECT_LT(static_cast<double>(R->Received()), BytesPerSec * (Secs + 0.25))
        << "the time it did not read is not made up for";
}

TEST_F(Feeder, TheOlderConnectionIsOnAirUntilItCloses) {
    const std::string Effect = Tone(1000, 1.5);
    auto Old = Connect();
    auto New = Connect();
    // Old connected first, so the effect goes to it; New is connected but only gets silence,
    // although it does receive bytes.
    Bus->PlayEffect(Effect);
    EXPECT_TRUE(Logged("FX bus efeito: 1000-1.500000.wav"));
    ASSERT_TRUE(WaitUntil([&] { return HeardSomething(*Old); }, 5000))
        << "the effect goes to the encoder on air";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(HeardSomething(*New)) << "the next encoder gets silence meanwhile";
    EXPECT_GT(New->Received(), 0u);

    // NewBefore marks where New's stream stood, so its earlier silence is left out; after Old
    // closes, the rest of the 1.5 s effect has to appear there.
    const size_t NewBefore = New->Received();
    Old->Close();
    EXPECT_TRUE(Logged("FX bus: encoder saiu — aguardando reconexao..."));
    EXPECT_TRUE(WaitUntil([&] { return HeardSomething(*New, NewBefore); }, 5000))
        << "the rest of the effect goes on air through the next encoder";
    EXPECT_TRUE(WaitUntil([&] { return !Bus->EffectPlaying(); }, 5000));
    // Only New is left as a client once Old's close has been noticed.
    EXPECT_EQ(Bus->ClientCount(), 1);
}

TEST_F(Feeder, OneEffectWaitsAndTheLatestRequestWins) {
    const std::string A = Tone(1000, 0.8), B = Tone(1500, 0.5), C = Tone(2000, 0.5);
    auto R = Connect();
    Bus->PlayEffect(A);
    ASSERT_TRUE(WaitUntil([&] { return HeardSomething(*R); }, 5000));
    // A is still playing, so B waits in the single slot and C then takes its place; B is never
    // logged or played.
    Bus->PlayEffect(B);
    Bus->PlayEffect(C); // replaces B, still waiting
    ASSERT_TRUE(Logged("FX bus efeito: 2000-0.500000.wav"));
    ASSERT_TRUE(WaitUntil([&] { return !Bus->EffectPlaying(); }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const std::vector<int16_t> S = R->Left();
    // Levels for each tone per window of the left channel; above 1500 counts as playing, below 300
    // as absent.
    const auto L1000 = ToneLevels(S, Rate, 1000, 100), L1500 = ToneLevels(S, Rate, 1500, 100),
               L2000 = ToneLevels(S, Rate, 2000, 100);
    int First1000 = -1, First2000 = -1, Windows2000 = 0;
    for (size_t I = 0; I < L1000.size(); ++I) {
        EXPECT_LT(L1500[I], 300) << "B never plays (window " << I << ")";
        if (L1000[I] > 1500 && First1000 < 0) First1000 = static_cast<int>(I);
        if (L2000[I] > 1500) {
            if (First2000 < 0) First2000 = static_cast<int>(I);
            ++Windows2000;
            // While C's tone is present, A's must be absent, so the two effects never play at
            // once.
            EXPECT_LT(L1000[I], 300) << "effects never overlap (window " << I << ")";
        }
    }
    EXPECT_GE(First1000, 0);
    EXPECT_GT(First2000, First1000) << "C after A";
    EXPECT_GE(Windows2000, 3) << "C plays whole";
    // The log never names B's file, proving B was dropped before it started.
    EXPECT_FALSE(Contains(LogText(), "1500")) << LogText();
}

TEST_F(Feeder, AFileThatCannotBePlayedIsSkippedAndTheConnectionKept) {
    const std::string Garbage = Dir.File("garbage.wav");
    WriteFileText(Garbage, "this is no audio file");
    const struct {
        std::string Path, Log;
    } Cases[] = {
        {Dir.File("missing.wav"), "FX bus: efeito nao encontrado, ignorado: missing.wav"},
        {Garbage, "FX bus: efeito sem audio (arquivo ilegivel?): garbage.wav"},
    };
    auto R = Connect();
    const std::string Good = Tone(1000, 0.3);
    // For each bad file: its own log line, the effect slot clears, the client stays connected, and
    // a good 0.3 s tone played afterwards still reaches the reader.
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Path);
        Bus->PlayEffect(C.Path);
        EXPECT_TRUE(Logged(C.Log)) << LogText();
        EXPECT_TRUE(WaitUntil([&] { return !Bus->EffectPlaying(); }, 5000));
        const size_t Before = R->Received();
        EXPECT_EQ(Bus->ClientCount(), 1) << "the encoder stays connected";
        Bus->PlayEffect(Good);
        EXPECT_TRUE(WaitUntil([&] { return HeardSomething(*R, Before); }, 5000)) << "the next effect plays";
        EXPECT_TRUE(WaitUntil([&] { return !Bus->EffectPlaying(); }, 5000));
    }
    // The connection never dropped while the bad files were handled.
    EXPECT_FALSE(Contains(LogText(), "encoder saiu")) << LogText();
}

TEST_F(Feeder, ATakenPortMovesToAnotherOfTheRange) {
    int Port = 0;
    std::unique_ptr<TPortHolder> Held;
    // Holds the first port of the bus range that this process can bind; a port that TPortHolder
    // cannot hold is skipped.
    for (int P = FxBusBasePort; P < FxBusBasePort + FxBusPortRange && !Held; ++P) {
        Held = std::make_unique<TPortHolder>(P);
        if (!Held->Held())
            Held.reset();
        else
            Port = P;
    }
    ASSERT_NE(Port, 0) << "a port of the bus range to hold";
    std::string Logs;
    std::mutex L;
    {
        TFxBusFeeder F(Port, Rate, 2, "ffmpeg");
        F.OnLog = [&](const std::string& M) {
            std::lock_guard<std::mutex> G(L);
            Logs += M + "\n";
        };
        F.Start();
        // Waits for listening or for the feeder to give up, so a feeder that finishes fails the
        // next expectation instead of timing out.
        ASSERT_TRUE(WaitUntil([&] { return F.ListenReady() || F.Finished(); }, 5000));
        EXPECT_TRUE(F.ListenReady());
        // The feeder must listen on another port within [FxBusBasePort, FxBusBasePort +
        // FxBusPortRange) and log the failed bind of the held one.
        EXPECT_NE(F.Port(), Port);
        EXPECT_GE(F.Port(), FxBusBasePort);
        EXPECT_LT(F.Port(), FxBusBasePort + FxBusPortRange);
        TBusReader R(F.Port());
        EXPECT_TRUE(WaitUntil([&] { return R.Received() > 0; }, 5000));
    } // stopping with a connection and with none ends promptly
    std::lock_guard<std::mutex> G(L);
    EXPECT_TRUE(Contains(Logs, FormatText("FX bus: bind 127.0.0.1:%d falhou", Port).c_str())) << Logs;
}

TEST_F(Feeder, AnEffectPlayedBeforeComesFromMemoryUntilItsFileChanges) {
    const std::string Pad = Dir.File("pad.wav");
    MakeTone(Pad, 1000, 0.4);
    auto R = Connect();
    auto PlayAndHear = [&](int Hz) {
        const size_t From = R->Received();
        Bus->PlayEffect(Pad);
        EXPECT_TRUE(WaitUntil([&] { return HeardSomething(*R, From); }, 5000));
        EXPECT_TRUE(WaitUntil([&] { return !Bus->EffectPlaying(); }, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::vector<int16_t> S = R->Left(From);
        // Returns the samples from the start of this press on, and requires the expected tone
        // above 300 in them.
        EXPECT_GT(ToneLevel(S, Rate, Hz, 0, S.size()), 300) << Hz;
        return S;
    };
    PlayAndHear(1000);
    // Other samples under the same size and modification time: still the
    // decoded ones from memory, no decoder started.
    struct stat Before {};
    ASSERT_EQ(stat(Pad.c_str(), &Before), 0);
    const std::string Other = Dir.File("other.wav");
    MakeTone(Other, 2000, 0.4);
    // The pad's bytes become the 2000 Hz tone of the same length, hence the same size, and
    // utimensat restores the access and modification times taken before.
    WriteFileText(Pad, ReadFileText(Other));
    const timespec Times[2] = {Before.st_atim, Before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, Pad.c_str(), Times, 0), 0);
    const auto Again = PlayAndHear(1000);
    // A 2000 Hz level under 100 shows none of the new bytes were played.
    EXPECT_LT(ToneLevel(Again, Rate, 2000, 0, Again.size()), 100);
    // A file changed since: decoded anew.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The 20 ms sleep gives the rewrite a new modification time, so now 2000 Hz must be heard and
    // 1000 Hz be absent.
    MakeTone(Pad, 2000, 0.4);
    const auto Changed = PlayAndHear(2000);
    EXPECT_LT(ToneLevel(Changed, Rate, 1000, 0, Changed.size()), 100);
}
