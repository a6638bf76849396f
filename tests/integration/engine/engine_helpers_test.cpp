// The engine's clean-up ends the engine's own helpers only: a stream start or
// stop leaves the studio's other sounds (the monitor, a cue, a duration
// measurement) running, while quitting still ends every helper.
#include "onair_support.h"

#include "platform/uprocess.h"
#include "platform/uprocutil.h"
#include "support/icecast.h"

namespace {

// A helper of another part of the program: a studio sound or a measurement
// that runs until it is killed, at real-time pace so it costs little.
TChildProcess StartStudioHelper(const std::string& Exe, const std::string& Hz) {
    std::string Err;
    TChildProcess P = TChildProcess::Start(Exe,
                                           {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f",
                                            "lavfi", "-i", "sine=frequency=" + Hz, "-f", "null", "-"},
                                           {}, &Err);
    EXPECT_TRUE(P.Valid()) << Err;
    return P;
}

using EngineHelpers = TOnAirTest;

} // namespace

TEST_F(EngineHelpers, StartAndStopLeaveTheStudiosHelpersRunning) {
    TChildProcess Monitor = StartStudioHelper("ffmpeg", "330");
    TChildProcess Measure = StartStudioHelper("ffmpeg", "550");

    // A start that fails before any encoder runs (no host) cleans up too.
    Config.Update([](TStreamProfile& P) { P.Host = ""; });
    EXPECT_FALSE(Engine->Start());
    EXPECT_TRUE(Monitor.Running());
    EXPECT_TRUE(Measure.Running());

    // On air and off again.
    TIcecastServer Server(OnAirPassword, "admin-pw");
    Config.Update([&](TStreamProfile& P) {
        P.Host = "127.0.0.1";
        P.ServerType = stIcecast2;
        P.Port = Server.Port();
        P.Mount = "/helpers.mp3";
    });
    ASSERT_TRUE(Engine->Start()) << Engine->LastError();
    ASSERT_TRUE(Server.WaitForMount("/helpers.mp3", 15000)) << Server.Log();
    EXPECT_EQ(Engine->Helpers().Count(), 1u); // the encoder
    Engine->Stop();
    EXPECT_EQ(Engine->Helpers().Count(), 0u);
    EXPECT_TRUE(Monitor.Running());
    EXPECT_TRUE(Measure.Running());

    // Quitting ends every helper of the program.
    ShutdownAudioJob();
    EXPECT_TRUE(WaitUntil([&] { return !Monitor.Running() && !Measure.Running(); }, 3000));
}
