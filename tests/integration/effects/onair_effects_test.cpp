// Effects on air: the engine with the player source on a real icecast2, a
// 440 Hz track and a 1 kHz effect, and what a listener hears.
#include "../engine/onair_support.h"

#include "base/ustrutil.h"
#include "server/uwebserver.h"
#include "support/audio.h"
#include "support/http.h"
#include "support/icecast.h"
#include "support/listener.h"
#include "support/pulse.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace {

// A 30 s 440 Hz track that OnGetPlayerFile hands the engine every time it asks, and a 1.2 s 1 kHz
// effect, both in the fixture's own temporary folder.
class OnAirEffects : public TOnAirTest {
  protected:
    void SetUp() override {
        TOnAirTest::SetUp();
        Track = Files.File("track.wav");
        Effect = Files.File("effect.wav");
        MakeTone(Track, 440, 30);
        MakeTone(Effect, 1000, 1.2);
        Engine->OnGetPlayerFile = [this](TStreamEngine*) { return Track; };
    }
    void PlayerSource(int Port, const std::string& Mount) {
        // The player as source on an icecast2 mount, with no test tone and FadeSec set to 0.
        Config.Update([&](TStreamProfile& P) {
            P.AudioSource = "player";
            P.TestTone = false;
            P.ServerType = stIcecast2;
            P.Port = Port;
            P.Mount = Mount;
            P.FadeSec = 0;
        });
    }
    // When the source on Mount went on air, as icecast tells it.
    static std::string StreamStart(const TIcecastServer& S) {
        const auto J = nlohmann::json::parse(S.StatusJson());
        const auto& Src = J["icestats"]["source"];
        // The status may give source as an object or as an array; for an array the first entry is
        // taken. The start time falls back from stream_start_iso8601 to stream_start, then to an
        // empty string.
        const auto& One = Src.is_array() ? Src[0] : Src;
        return One.value("stream_start_iso8601", One.value("stream_start", std::string()));
    }

    TTempDir Files;
    std::string Track, Effect;
    // What the listener recorded, moved out of the block in which the HTTP server lives.
    std::vector<int16_t> HeardOnAir;
};

} // namespace

TEST_F(OnAirEffects, AnEffectIsMixedIntoTheMusicWithoutTouchingTheEncoder) {
    TIcecastServer Server(OnAirPassword, "admin-pw");
    PlayerSource(Server.Port(), "/fx.mp3");
    ASSERT_TRUE(Engine->Start()) << Engine->LastError();
    ASSERT_TRUE(Server.WaitForMount("/fx.mp3", 10000)) << Server.Log() << Rec.AllText();
    ASSERT_TRUE(WaitUntil(
        [&] { return Rec.Logged(FormatText("FX bus: encoder conectado :%d", Engine->FxPort())); }, 10000))
        << Rec.AllText();
    EXPECT_TRUE(Rec.Logged(FormatText(
        "Mixer FX bus ativo (listen 127.0.0.1:%d) — efeitos no ar sem reiniciar encoder", Engine->FxPort())));
    const std::vector<pid_t> Encoders = ChildFFmpegs();
    // Exactly one FFmpeg child, the encoder; the same pid list is expected at the end to show it
    // was never restarted.
    ASSERT_EQ(Encoders.size(), 1u);
    // An unchanged start time at the end shows the source connection to icecast was never
    // reopened.
    const std::string OnAirSince = StreamStart(Server);

    // The pad is pressed through the control server, as the UI does; the
    // studio half plays on a sink of the test's own.
    TPulseServer Pulse("ridizidaze_fx");
    std::vector<std::string> StudioLog;
    {
        TRuviaHttpServer Http(&Config, Engine.get(), nullptr, nullptr, nullptr, 0);
        Http.Start();
        ASSERT_TRUE(WaitUntil([&] { return Http.Listening(); }, 5000));
        const int HttpPort = Http.Port();
        std::vector<int16_t> Heard;
        // The listener records 7 s on its own thread; the effect is posted 3 s in, so it lands
        // with music alone on both sides.
        std::thread Listener([&] { Heard = RecordListener(Server.ListenerUrl("/fx.mp3"), 7); });
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        const THttpReply R = HttpRequest(HttpPort, "POST", "/api/effects/play",
                                         "{\"path\":" + nlohmann::json(Effect).dump() + "}");
        EXPECT_EQ(R.Body, "{\"ok\":true,\"path\":" + nlohmann::json(Effect).dump() + ",\"parallel\":true}");
        // One second from the test's own sink must have its dominant frequency within 15 Hz of
        // 1000.
        const std::vector<int16_t> Studio = CaptureSink(Pulse, 1.0);
        Listener.join();
        Heard.swap(HeardOnAir);
        StudioLog = Http.LogLines();
        EXPECT_NEAR(DominantFrequency(Studio, 8000), 1000, 15) << "and in the studio";
        Http.Stop();
        Rec.Attach(*Engine); // the engine's events back to the test before the server goes
    }
    auto InLog = [&](const std::string& Text) {
        for (const std::string& L : StudioLog)
            if (L.find(Text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(InLog("Efeito no ar (mixer/bus FX): effect.wav"));
    EXPECT_TRUE(InLog("Efeito no ar (mixer) + estudio: effect.wav ffplay"));
    const std::vector<int16_t>& Heard = HeardOnAir;

    const auto L440 = ToneLevels(Heard, 16000, 440, 200), L1000 = ToneLevels(Heard, 16000, 1000, 200);
    ASSERT_GE(L440.size(), 20u);
    std::string Pattern; // one letter a window: m = music only, M = music and effect
    for (size_t I = 1; I < L440.size(); ++I) {
        EXPECT_GT(L440[I], 300) << "the music goes on throughout (window " << I << ")";
        // Above 600 is M and below 100 is m; a level in between, as at the effect's edges, is '?'.
        // Window 0 is left out of both checks.
        Pattern += L1000[I] > 600 ? 'M' : (L1000[I] < 100 ? 'm' : '?');
    }
    const size_t First = Pattern.find('M'), Last = Pattern.rfind('M');
    ASSERT_NE(First, std::string::npos) << "the effect is heard: " << Pattern;
    // First ≥ 2 and Last + 3 ≤ size require at least two music-only windows before the effect and
    // two after it; its span must cover 4 to 8 windows.
    EXPECT_GE(First, 2u) << "music alone before: " << Pattern;
    EXPECT_LE(Last + 3, Pattern.size()) << "music alone after: " << Pattern;
    EXPECT_GE(Last - First + 1, 4u) << "the whole effect: " << Pattern;
    EXPECT_LE(Last - First + 1, 8u) << "once: " << Pattern;
    EXPECT_EQ(Pattern.substr(0, First).find_first_not_of("m?"), std::string::npos) << Pattern;
    EXPECT_EQ(Pattern.substr(Last + 1).find_first_not_of("m?"), std::string::npos) << Pattern;

    EXPECT_EQ(ChildFFmpegs(), Encoders) << "the encoder was never restarted";
    EXPECT_EQ(StreamStart(Server), OnAirSince) << "the same source connection";
    EXPECT_TRUE(Engine->IsRunning());
    EXPECT_FALSE(InLog("FX bus: encoder saiu"));
}

TEST_F(OnAirEffects, NoBusWithoutThePlayerLive) {
    const struct {
        std::string Source;
        bool Live;
        bool MissingFile;
    } Cases[] = {
        {"test", true, false}, {"device", true, false}, {"player", false, false}, {"player", true, true}};
    // Four cases: test tone and device sources while live, the player off air, and the player live
    // with a missing file; PlayEffectOnAir must refuse each, and no "FX bus" line may appear.
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Source + (C.Live ? " live" : " off air") + (C.MissingFile ? " missing file" : ""));
        Config.Update([&](TStreamProfile& P) {
            P.AudioSource = C.Source;
            P.TestTone = C.Source == "test";
        });
        Engine->SetUserWantLive(C.Live);
        EXPECT_FALSE(Engine->PlayEffectOnAir(C.MissingFile ? Files.File("nada.wav") : Effect));
        EXPECT_FALSE(Rec.Logged("FX bus"));
    }
    Engine->SetUserWantLive(false);
}
