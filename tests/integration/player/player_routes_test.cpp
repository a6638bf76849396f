// The player's routes through the running program: off air they drive the
// studio's monitor (heard on a PulseAudio null sink); with the player as the
// source, going on air starts the player, whose clock then follows the engine.
#include "integration/routes/routes_fixture.h"

#include "playlist/uplaylist.h"
#include "support/audio.h"
#include "support/icecast.h"
#include "support/listener.h"
#include "support/procs.h"
#include "support/program.h"
#include "support/pulse.h"
#include "support/streamlistener.h"

#include <cmath>
#include <filesystem>
#include <thread>

namespace {
// The answer of a transport route that succeeds with nothing more to report.
const std::string COk = R"({"ok":true})";
// The status's cue object when nothing is cued. It is spliced into the expected idle status.
const std::string CIdleCue =
    R"("cue":{"active":false,"path":"","title":"","kind":"","start":0,"duration":0,"volume":100})";

// Adds to the routes fixture a PulseAudio server, whose null sink is captured to hear the monitor,
// and a folder for the tone files.
class PlayerRoutes : public RoutesTest {
  protected:
    // The program's playlist file, holding tone files with their durations.
    void WritePlaylist(const std::vector<std::pair<std::string, int>>& Tones, double Seconds) {
        // Every caller writes the playlist before StartProgram, so the program finds the tones
        // when it starts.
        TPlaylist List(Data.File("ridizidaze-playlist.json"));
        for (const auto& [Name, Hz] : Tones) {
            MakeTone(Media.File(Name), Hz, Seconds);
            // A negative index from AddFile means the file was not added.
            ASSERT_GE(List.AddFile(Media.File(Name), true), 0) << Name;
        }
        List.SaveToFile();
    }
    nlohmann::json PlayerStatus() {
        const THttpReply R = Get("/api/player/status");
        // The JSON is checked first and then parsed without exceptions. An invalid body is
        // recorded as a failure and the test goes on.
        EXPECT_TRUE(nlohmann::json::accept(R.Body)) << R.Body;
        return nlohmann::json::parse(R.Body, nullptr, false);
    }
    // The program's monitor processes (ffplay children).
    std::vector<pid_t> Monitors() {
        std::vector<pid_t> Out;
        for (const auto& E : std::filesystem::directory_iterator("/proc")) {
            const std::string Id = E.path().filename();
            if (Id.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t Pid = std::stoi(Id);
            if (ProcessParent(Pid) == Prog->Pid() && ProcessAlive(Pid) &&
                std::filesystem::path(ProcessExe(Pid)).filename() == "ffplay")
                Out.push_back(Pid);
        }
        return Out;
    }
    // Captures 0.6 s of the sink and returns its strongest frequency, read at 8000 Hz.
    double HeardHz() { return DominantFrequency(CaptureSink(Pulse, 0.6), 8000); }

    TPulseServer Pulse;
    TTempDir Media;
};
} // namespace

TEST_F(PlayerRoutes, DocumentsAndSettings) {
    StartProgram();
    const THttpReply S = Get("/api/player/status");
    ExpectJson(S, 200, CUtf8, "status");
    // A program without a playlist starts idle, with no track, no cue and no jingle break
    // scheduled.
    EXPECT_EQ(S.Body,
              R"({"state":"idle","index":-1,"position":0.0,"duration":0.0,"remaining":0.0,"volume":100,)"
              R"("repeat":true,"repeatMode":1,"shuffle":false,"jingle":false,)"
              R"("now":{"path":"","title":"","artist":"","duration":0.0},)"
              R"("next":{"path":"","title":"","artist":"","duration":0.0,"jingle":false},)" +
                  CIdleCue + R"(,"jingleBreak":{"inSec":-1,"tracks":-1,"pending":false}})");

    struct TCase {
        const char* Path;
        std::string Body;
        const char* Type;
        std::string Answer;
    };
    // Without a playlist, play, next and prev answer false. Volume clamps 150 to 100; -5 and an
    // empty body keep the 35 already set. Shuffle toggles on each call, and repeat cycles its mode
    // 1, 2, 0, 1, with repeat false only in mode 0. Next, prev, pause and stop answer as plain
    // text.
    const TCase Cases[] = {
        {"/api/player/play", "", CUtf8, R"({"ok":false})"}, // nothing to play
        {"/api/player/next", "", CPlain, R"({"ok":false})"},
        {"/api/player/prev", "", CPlain, R"({"ok":false})"},
        {"/api/player/pause", "", CPlain, COk},
        {"/api/player/stop", "", CPlain, COk},
        {"/api/player/volume", R"({"volume":150})", CUtf8, R"({"ok":true,"volume":100})"},
        {"/api/player/volume", R"({"volume":35})", CUtf8, R"({"ok":true,"volume":35})"},
        {"/api/player/volume", R"({"volume":-5})", CUtf8, R"({"ok":true,"volume":35})"},
        {"/api/player/volume", "", CUtf8, R"({"ok":true,"volume":35})"},
        {"/api/player/shuffle", "", CUtf8, R"({"ok":true,"shuffle":true})"},
        {"/api/player/shuffle", "", CUtf8, R"({"ok":true,"shuffle":false})"},
        {"/api/player/repeat", "", CUtf8, R"({"ok":true,"repeat":true,"repeatMode":2})"},
        {"/api/player/repeat", "", CUtf8, R"({"ok":true,"repeat":false,"repeatMode":0})"},
        {"/api/player/repeat", "", CUtf8, R"({"ok":true,"repeat":true,"repeatMode":1})"},
    };
    for (const TCase& C : Cases) {
        const THttpReply R = Post(C.Path, C.Body);
        ExpectJson(R, 200, C.Type, C.Path);
        EXPECT_EQ(R.Body, C.Answer) << C.Path << " " << C.Body;
    }
    const auto After = PlayerStatus();
    // The stop leaves the player stopped, and the volume of 35 is kept.
    EXPECT_EQ(After["state"], "stopped");
    EXPECT_EQ(After["volume"], 35);
    // A GET of a transport route is no route.
    EXPECT_EQ(Get("/api/player/play").Status, 404);
}

TEST_F(PlayerRoutes, OffAirTheRoutesDriveTheMonitor) {
    WritePlaylist({{"a440.wav", 440}, {"b660.wav", 660}, {"c880.wav", 880}}, 8);
    StartProgram();
    ExpectJson(Post("/api/player/play"), 200, CUtf8, "play");
    EXPECT_NEAR(HeardHz(), 440, 15);
    auto S = PlayerStatus();
    EXPECT_EQ(S["state"], "playing");
    EXPECT_EQ(S["index"], 0);
    EXPECT_EQ(S["now"]["path"], Media.File("a440.wav"));
    EXPECT_EQ(S["now"]["duration"], 8.0);
    EXPECT_EQ(S["next"]["title"], "b660");
    // The full-volume level against which the half-volume track is measured.
    const double Full = SoundingRms(CaptureSink(Pulse, 0.6));
    ASSERT_GT(Full, 1000);

    // The volume counts from the next track on: half as loud.
    EXPECT_EQ(Post("/api/player/volume", R"({"volume":50})").Body, R"({"ok":true,"volume":50})");
    EXPECT_EQ(Post("/api/player/next").Body, COk);
    const std::vector<int16_t> Half = CaptureSink(Pulse, 0.6);
    EXPECT_NEAR(DominantFrequency(Half, 8000), 660, 15);
    EXPECT_NEAR(SoundingRms(Half) / Full, 0.5, 0.075);
    EXPECT_EQ(Post("/api/player/volume", R"({"volume":100})").Body, R"({"ok":true,"volume":100})");
    // From index 1, prev goes to 0; a second prev wraps to the last item, index 2 (880 Hz).
    EXPECT_EQ(Post("/api/player/prev").Body, COk);
    EXPECT_EQ(Post("/api/player/prev").Body, COk); // wraps to the last
    EXPECT_NEAR(HeardHz(), 880, 15);
    EXPECT_EQ(PlayerStatus()["index"], 2);
    EXPECT_EQ(Monitors().size(), 1u);

    // A pause ends the monitor process, so the sink goes silent and no ffplay is left.
    EXPECT_EQ(Post("/api/player/pause").Body, COk);
    EXPECT_EQ(PlayerStatus()["state"], "paused");
    EXPECT_LT(Rms(CaptureSink(Pulse, 0.5)), 50);
    EXPECT_TRUE(Monitors().empty());
    // Play after the pause brings back the same track, 880 Hz.
    EXPECT_EQ(Post("/api/player/play").Body, COk);
    EXPECT_NEAR(HeardHz(), 880, 15);
    EXPECT_EQ(Post("/api/player/stop").Body, COk);
    S = PlayerStatus();
    EXPECT_EQ(S["state"], "stopped");
    EXPECT_EQ(S["position"], 0.0);
    EXPECT_TRUE(WaitUntil([&] { return Monitors().empty(); }, 2000));
}

TEST_F(PlayerRoutes, KillingTheProgramLeavesNoMonitor) {
    WritePlaylist({{"a440.wav", 440}}, 30);
    StartProgram();
    ASSERT_EQ(Post("/api/player/play").Body, COk);
    const std::vector<pid_t> Mon = Monitors();
    ASSERT_EQ(Mon.size(), 1u);
    // After SIGKILL the program cannot stop its monitor itself, yet the monitor must still end.
    // The fixture's process is released after it has exited.
    Prog->Signal(SIGKILL);
    EXPECT_TRUE(Prog->WaitExit(5000).has_value());
    EXPECT_TRUE(WaitProcessGone(Mon[0], 5000)) << "monitor " << Mon[0] << " outlived the program";
    Prog.reset();
}

TEST_F(PlayerRoutes, GoingOnAirStartsThePlayer) {
    WritePlaylist({{"a880.wav", 880}, {"b660.wav", 660}}, 20);
    TIcecastServer Ice("player-source-pw", "player-admin-pw");
    StartProgram();
    const std::string Mount = "/player.mp3";
    const THttpReply Started = Post(
        "/api/start", R"({"serverType":"Icecast2","host":"127.0.0.1","port":)" + std::to_string(Ice.Port()) +
                          R"(,"password":"player-source-pw","mount":")" + Mount +
                          R"(","audioSource":"player","codec":"MP3","bitrate":64,"sampleRate":44100})");
    ExpectJson(Started, 200, CUtf8, "start");
    ASSERT_EQ(Started.Body, COk) << BootLog();
    // The listener can only connect once the program's source is on the mount.
    ASSERT_TRUE(Ice.WaitForMount(Mount, 15000)) << Ice.Log();
    // The listener and the studio hear the player's current track.
    EXPECT_NEAR(DominantFrequency(RecordListener(Ice.ListenerUrl(Mount), 2), 16000), 880, 15);
    EXPECT_NEAR(HeardHz(), 880, 15);
    const auto S = PlayerStatus();
    EXPECT_EQ(S["state"], "playing");
    EXPECT_EQ(S["index"], 0);
    EXPECT_EQ(S["duration"], 20.0);
    // On air the clock is the engine's: the time the track has been on air.
    EXPECT_GT(S["position"].get<double>(), 1.0);
    EXPECT_LT(S["position"].get<double>(), 20.0);
    EXPECT_EQ(Post("/api/stop").Body, COk);
}

TEST_F(PlayerRoutes, OnAirNextAndPrevSwitchTheListenersTrack) {
    WritePlaylist({{"a440.wav", 440}, {"b660.wav", 660}, {"c880.wav", 880}}, 30);
    TIcecastServer Ice("player-source-pw", "player-admin-pw");
    StartProgram();
    const std::string Mount = "/player.mp3";
    PlayerOnAir(Ice, Mount);
    // One listener for the whole test: it hears the first track, then the
    // chosen ones, on the same connection. It is past the server's burst on
    // connect before the first request, so that data reaches it as it is sent.
    TStreamListener Listener(Ice.Port(), Mount);
    // Waits until 2.5 s of data have come, so the server's burst on connect is past before the
    // first request.
    ASSERT_TRUE(Listener.WaitFlowing(2.5, 15000)) << Ice.Log();
    struct TStep {
        const char* Route;
        int Index, Before, After; // the item chosen; the tones before and after
        TStreamListener::TClock::time_point Asked{};
    };
    // Next goes from 0 to 1, then from 1 to 2; prev goes back from 2 to 1. Before and After are
    // the tones heard around each request.
    TStep Steps[] = {{"/api/player/next", 1, 440, 660},
                     {"/api/player/next", 2, 660, 880},
                     {"/api/player/prev", 1, 880, 660}};
    for (TStep& Step : Steps) {
        Step.Asked = TStreamListener::TClock::now();
        ASSERT_EQ(Post(Step.Route).Body, COk) << Step.Route;
        EXPECT_EQ(PlayerStatus()["index"], Step.Index) << Step.Route;
        // Four seconds between requests let each chosen tone run across many 0.25 s windows.
        std::this_thread::sleep_for(std::chrono::seconds(4));
    }
    // Not dropped: one connection, still open, whose data kept coming.
    EXPECT_TRUE(Listener.JoinStillConnected());
    const std::vector<TStreamListener::TWindow> Heard = Listener.Windows(0.25);
    ASSERT_FALSE(Heard.empty());
    // The last window arrived at least 3 s after the last request, so data kept coming after the
    // last switch.
    EXPECT_GE(std::chrono::duration<double>(Heard.back().Arrived - Steps[2].Asked).count(), 3.0);
    // Each chosen track reaches the listener within 2 s of the request.
    for (size_t N = 1; N <= std::size(Steps); ++N) {
        const TStep& Step = Steps[N - 1];
        // The tone heard when the request was made must be the one playing before it.
        EXPECT_NEAR(HeardBy(Heard, Step.Asked), Step.Before, 15) << "before request " << N;
        const std::optional<double> After = SecondsUntilHeard(Heard, Step.Asked, Step.After);
        ASSERT_TRUE(After) << "request " << N << " (" << Step.Route << "): the chosen track never arrived\n"
                           << BootLog();
        EXPECT_LE(*After, 2.0) << "request " << N << " (" << Step.Route << ") reached the listener late";
        RecordProperty("heardAfterRequest" + std::to_string(N) + "Sec", std::to_string(*After));
    }
    // The tones in the order heard, repeats folded: nothing else in between.
    std::vector<int> Tones;
    // Windows below an RMS of 300, or more than 20 Hz from every tone, are ignored. A tone equal
    // to the previous one is folded into it.
    for (const TStreamListener::TWindow& W : Heard)
        for (int Hz : {440, 660, 880})
            if (W.Rms >= 300 && std::fabs(W.Hz - Hz) <= 20 && (Tones.empty() || Tones.back() != Hz))
                Tones.push_back(Hz);
    // Any other tone in between, or a missing switch, changes this sequence.
    EXPECT_EQ(Tones, (std::vector<int>{440, 660, 880, 660})) << BootLog();
    EXPECT_EQ(Post("/api/stop").Body, COk);
}
