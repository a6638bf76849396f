// The studio routes of the real program: the slot files of the effect pads
// and the cart wall, pre-listen heard on a PulseAudio null sink while the
// station is on air, effects and jingles in the studio, effect pads on air
// as a listener of a real icecast2 hears them, and no helper left behind
// when the program is killed.
#include "../routes/routes_fixture.h"

#include "playlist/uplaylist.h"
#include "support/audio.h"
#include "support/icecast.h"
#include "support/listener.h"
#include "support/procs.h"
#include "support/pulse.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

class Studio : public RoutesTest {
  protected:
    std::string Effects() const { return ReadFileText(Data.File("ridizidaze-effects.json")); }
    std::string Cartwall() const { return ReadFileText(Data.File("ridizidaze-cartwall.json")); }

    // Children of the program running Name ("ffplay", "ffmpeg").
    std::vector<pid_t> Helpers(const std::string& Name) const { return ChildrenRunning(Prog->Pid(), Name); }
    bool Logged(const std::string& Start, int TimeoutMs = 5000) {
        return WaitUntil(
            [&] {
                for (const std::string& L : LogTail())
                    if (L.rfind(Start, 0) == 0) return true;
                return false;
            },
            TimeoutMs);
    }
    // The program on a playlist of Tracks, on air with them to Ice's Mount.
    void PlaylistOnAir(const TIcecastServer& Ice, const std::string& Mount,
                       const std::vector<std::string>& Tracks) {
        TPlaylist List(Data.File("ridizidaze-playlist.json"));
        for (const std::string& T : Tracks)
            ASSERT_GE(List.AddFile(T, true), 0) << T;
        List.SaveToFile();
        StartProgram();
        PlayerOnAir(Ice, Mount);
    }

    TTempDir Files;
};

std::string Q(const std::string& S) {
    return nlohmann::json(S).dump();
}

std::string Upper(std::string S) {
    for (char& C : S)
        C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
    return S;
}

} // namespace

TEST_F(Studio, SlotFilesThroughTheRoutes) {
    const std::string A = Files.File("a.wav"), B = Files.File("b b.wav");
    WriteFileText(A, "x");
    WriteFileText(B, "x");
    // A file written elsewhere, with every line end and separator.
    WriteFileText(Data.File("ridizidaze-effects.json"),
                  "1=" + A + " | " + B + "\nTabs=" + A + "\t" + B + "\rempty=\r\nno id line\n=" + A + "\n");
    StartProgram();
    const std::string Both = "[" + Q(A) + "," + Q(B) + "]";
    ExpectJson(Get("/api/effects"), 200, CUtf8, "effects");
    EXPECT_EQ(Get("/api/effects").Body, R"({"1":)" + Both + R"(,"Tabs":)" + Both + R"(,"empty":[]})");

    const struct {
        std::string Body, Answer, File;
    } Cases[] = {
        // paths are added once, letter case of paths and ids ignored
        {R"({"id":"new","paths":[)" + Q(A) + "]}", "", "new=" + A},
        {R"({"id":"NEW","paths": [)" + Q(A) + "," + Q(B) + "," + Q(Files.File("none.wav")) + "]}", "",
         "NEW=" + A + "|" + B},
        {R"({"id":"new","remove":)" + Q(Upper(A)) + "}", "", "new=" + B},
        {R"({"id":"new","path":)" + Q(A) + "}", "", "new=" + B + "|" + A},
        {R"({"id":"new","path":)" + Q(A) + "}", "", "new=" + B + "|" + A},
        {R"({"id":"new","clear":true})", "", ""},
        {R"({"id":"1","path":""})", "", ""},
        {R"({"id":"","path":)" + Q(A) + "}", R"({"ok":false,"error":"id vazio","errorCode":"slot.noId"})",
         ""},
        {R"({"id":"a=b","path":)" + Q(A) + "}",
         R"({"ok":false,"error":"id invalido","errorCode":"slot.badId"})", ""},
        {"{\"id\":\"x\\r\\n2\",\"path\":" + Q(A) + "}",
         R"({"ok":false,"error":"id invalido","errorCode":"slot.badId"})", ""}, // a line break
        {R"({"id":"x","path":)" + Q(Files.File("none.wav")) + "}",
         R"({"ok":false,"error":"arquivo invalido","errorCode":"file.invalid"})", ""},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Body);
        const std::string Before = Effects();
        const THttpReply R = Post("/api/effects/set", C.Body);
        ExpectJson(R, 200, CUtf8, "effects/set");
        if (!C.Answer.empty()) {
            EXPECT_EQ(R.Body, C.Answer);
            EXPECT_EQ(Effects(), Before) << "nothing saved";
            continue;
        }
        EXPECT_EQ(R.Body, R"({"ok":true,"items":)" + Get("/api/effects").Body + "}");
        if (!C.File.empty())
            EXPECT_NE(Effects().find("\r\n" + C.File + "\r\n"), std::string::npos) << Effects();
        else
            EXPECT_EQ(Effects().find("new="), std::string::npos) << Effects();
    }
    EXPECT_EQ(Effects(), "Tabs=" + A + "\t" + B + "\r\nempty=\r\nno id line\r\n=" + A + "\r\n")
        << "other lines keep their place and content";

    // The cart wall: one file a slot.
    EXPECT_EQ(Get("/api/cartwall").Body, "{}");
    EXPECT_EQ(Post("/api/cartwall/set", R"({"id":"J1","path":)" + Q(A) + "}").Body,
              R"({"ok":true,"items":{"J1":)" + Q(A) + "}}");
    EXPECT_EQ(Post("/api/cartwall/set", R"({"id":"j1","path":)" + Q(B) + "}").Body,
              R"({"ok":true,"items":{"j1":)" + Q(B) + "}}");
    EXPECT_EQ(Post("/api/cartwall/set", R"({"id":"j2","path":)" + Q(Files.File("none")) + "}").Body,
              R"({"ok":false,"error":"arquivo invalido","errorCode":"file.invalid"})");
    EXPECT_EQ(Cartwall(), "j1=" + B + "\r\n");
    EXPECT_EQ(Post("/api/cartwall/set", R"({"id":"J1"})").Body, R"({"ok":true,"items":{}})");
    EXPECT_EQ(Post("/api/cartwall/play", R"({"id":"J1"})").Body,
              R"({"ok":false,"error":"sem audio","errorCode":"file.noAudio"})");
    EXPECT_EQ(Post("/api/effects/play", R"({"id":"nothing"})").Body,
              R"({"ok":false,"error":"sem audio","errorCode":"file.noAudio"})");

    // A slot file that cannot be written: the change is refused in so many words.
    ASSERT_EQ(unlink(Data.File("ridizidaze-cartwall.json").c_str()), 0);
    ASSERT_EQ(mkdir(Data.File("ridizidaze-cartwall.json").c_str(), 0755), 0);
    const THttpReply Failed = Post("/api/cartwall/set", R"({"id":"J1","path":)" + Q(A) + "}");
    ExpectJson(Failed, 200, CUtf8, "failed write");
    EXPECT_EQ(Failed.Body,
              R"({"ok":false,"error":"nao foi possivel gravar ridizidaze-cartwall.json: Is a directory"})");
    EXPECT_TRUE(Logged("Slots: nao foi possivel gravar ridizidaze-cartwall.json"));
}

// Pre-listening on an output of its own (headphones): heard there, and not on
// the studio's default output where the monitor plays.
// The cart wall's lengths: unknown at first, measured in the background once
// asked for; a file without audio never gets one.
TEST_F(Studio, CartwallLengthsAreMeasuredWhenAskedFor) {
    const std::string Jingle = Files.File("jingle.wav"), Notes = Files.File("notes.wav");
    MakeTone(Jingle, 800, 3);
    WriteFileText(Notes, "not audio");
    StartProgram();
    EXPECT_EQ(Get("/api/cartwall/lengths").Body, "{}");
    for (const auto& [Id, File] : {std::pair{"1", Jingle}, std::pair{"2", Notes}})
        ASSERT_EQ(Post("/api/cartwall/set", R"({"id":")" + std::string(Id) + R"(","path":)" + Q(File) + "}")
                      .Body.rfind(R"({"ok":true)", 0),
                  0u);
    std::string Body;
    EXPECT_TRUE(WaitUntil(
        [&] {
            const THttpReply R = Get("/api/cartwall/lengths");
            ExpectJson(R, 200, CUtf8, "cartwall/lengths");
            Body = R.Body;
            return Body != "{}";
        },
        30000));
    EXPECT_EQ(Body, R"({"1":3.0})");
}

TEST_F(Studio, CueOnAnOutputOfItsOwnIsHeardThereOnly) {
    TPulseServer Pulse("ridizidaze_cue_main");
    const std::string Phones = "ridizidaze_cue_phones";
    ASSERT_TRUE(Pulse.AddSink(Phones));
    const std::string Tone = Files.File("cue.wav");
    MakeTone(Tone, 1000, 8);
    StartProgram();
    const auto Outputs = nlohmann::json::parse(Get("/api/devices").Body)["outputs"];
    EXPECT_EQ(Outputs, nlohmann::json({"ridizidaze_cue_main", Phones})) << Outputs;
    ASSERT_EQ(Post("/api/config", R"({"cueOutput":")" + Phones + R"("})").Body, R"({"ok":true})");
    EXPECT_EQ(nlohmann::json::parse(Get("/api/config").Body)["cueOutput"], Phones);
    EXPECT_NE(ReadFileText(Data.File("ridizidaze.ini")).find("CueOutput=" + Phones), std::string::npos);

    ASSERT_EQ(nlohmann::json::parse(Post("/api/cue/play", R"({"path":)" + Q(Tone) + "}").Body)["ok"], true);
    auto Heard =
        std::async(std::launch::async, [&] { return CaptureSink(Pulse, 1.5, 8000, Phones + ".monitor"); });
    const std::vector<int16_t> Main = CaptureSink(Pulse, 1.5);
    EXPECT_NEAR(DominantFrequency(Heard.get(), 8000), 1000, 15) << "the cue on its own output";
    EXPECT_LT(Rms(Main), 30) << "nothing of the cue on the studio's default output";
    EXPECT_EQ(Post("/api/cue/stop").Body, R"({"ok":true})");
}

TEST_F(Studio, CueIsHeardInTheStudioNotOnAir) {
    TPulseServer Pulse("ridizidaze_studio");
    TIcecastServer Ice("cue-source-pw", "admin-pw");
    const std::string Long = Files.File("long.wav"), Other = Files.File("other.wav");
    MakeTones(Long, {{1500, 3}, {1000, 8}});
    MakeTone(Other, 2000, 8);
    StartProgram();
    const std::string Mount = "/cue.mp3";
    ASSERT_EQ(Post("/api/start", R"({"serverType":"Icecast2","host":"127.0.0.1","port":)" +
                                     std::to_string(Ice.Port()) + R"(,"password":"cue-source-pw","mount":")" +
                                     Mount + R"(","audioSource":"test","codec":"MP3","bitrate":64})")
                  .Body,
              R"({"ok":true})");
    ASSERT_TRUE(Ice.WaitForMount(Mount, 15000)) << Ice.Log();

    // Three seconds before the end of a nine-second lead: from 3 s on, past the 1500 Hz part.
    const THttpReply R =
        Post("/api/cue/play",
             R"({"path":)" + Q(Long) + R"(,"duration":9,"fromEnd":6,"volume":80,"kind":"")" + "}");
    ExpectJson(R, 200, CUtf8, "cue/play");
    EXPECT_EQ(R.Body, R"({"ok":true,"title":"long","path":)" + Q(Long) +
                          R"(,"kind":"file","start":3,"duration":9,"volume":80})");
    EXPECT_TRUE(Logged("Pre-escuta [file]: long (ffplay @3s)"));
    auto OnAir = std::async(std::launch::async, [&] { return RecordListener(Ice.ListenerUrl(Mount), 2); });
    const std::vector<int16_t> Studio = CaptureSink(Pulse, 1.5);
    EXPECT_NEAR(DominantFrequency(Studio, 8000), 1000, 15) << "the cue, from its offset";
    const std::vector<int16_t> Air = OnAir.get();
    EXPECT_NEAR(DominantFrequency(Air, 16000), 440, 10);
    EXPECT_LT(ToneLevel(Air, 16000, 1000, 0, Air.size()), ToneLevel(Air, 16000, 440, 0, Air.size()) / 20)
        << "not on air";
    EXPECT_EQ(Helpers("ffplay").size(), 1u);

    // One cue at a time: the next replaces it.
    EXPECT_EQ(Post("/api/cue/play", R"({"path":)" + Q(Other) + "}").Body,
              R"({"ok":true,"title":"other","path":)" + Q(Other) +
                  R"(,"kind":"file","start":0,"duration":0,"volume":100})");
    const std::vector<int16_t> Next = CaptureSink(Pulse, 1.5);
    EXPECT_NEAR(DominantFrequency(Next, 8000), 2000, 15);
    EXPECT_LT(ToneLevel(Next, 8000, 1000, 0, Next.size()), 100) << "the first cue has stopped";
    EXPECT_EQ(Helpers("ffplay").size(), 1u);

    const THttpReply Stopped = Post("/api/cue/stop");
    ExpectJson(Stopped, 200, CPlain, "cue/stop");
    EXPECT_EQ(Stopped.Body, R"({"ok":true})");
    EXPECT_TRUE(WaitUntil([&] { return Helpers("ffplay").empty(); }, 3000));
    EXPECT_LT(Rms(CaptureSink(Pulse, 1.0)), 30) << "silence once stopped";

    EXPECT_EQ(Post("/api/cue/play", R"({"path":)" + Q(Files.File("none.wav")) + "}").Body,
              R"({"ok":false,"error":"falha ao tocar pre-escuta","errorCode":"cue.playFailed"})");
    EXPECT_EQ(Post("/api/cue/play", R"({"jingle":"nothing","path":)" + Q(Other) + "}").Body,
              R"({"ok":false,"error":"sem arquivo","errorCode":"file.none"})")
        << "a jingle slot replaces the path";
    EXPECT_TRUE(Logged("Pre-escuta: arquivo invalido"));
    EXPECT_EQ(Post("/api/stop").Body, R"({"ok":true})");
}

TEST_F(Studio, EffectsAndJinglesOffAirPlayInTheStudio) {
    TPulseServer Pulse("ridizidaze_pads");
    const std::string Fx = Files.File("fx.wav"), Jingle = Files.File("jingle.wav");
    MakeTone(Fx, 1000, 15);
    MakeTone(Jingle, 1500, 15);
    StartProgram();
    ASSERT_EQ(Post("/api/effects/set", R"({"id":"1","path":)" + Q(Fx) + "}").Body.rfind(R"({"ok":true)", 0),
              0u);
    ASSERT_EQ(
        Post("/api/cartwall/set", R"({"id":"1","path":)" + Q(Jingle) + "}").Body.rfind(R"({"ok":true)", 0),
        0u);

    const THttpReply R = Post("/api/effects/play", R"({"id":"1"})");
    ExpectJson(R, 200, CUtf8, "effects/play");
    EXPECT_EQ(R.Body, R"({"ok":true,"path":)" + Q(Fx) + R"(,"parallel":true})");
    EXPECT_TRUE(Logged("Efeito so no estudio: fx.wav ffplay"));
    EXPECT_NEAR(DominantFrequency(CaptureSink(Pulse, 1.0), 8000), 1000, 15);

    EXPECT_EQ(Post("/api/cartwall/play", R"({"id":"1"})").Body, R"({"ok":true,"path":)" + Q(Jingle) + "}");
    EXPECT_TRUE(Logged("Jingle local: jingle ffplay"));
    const std::vector<int16_t> Both = CaptureSink(Pulse, 1.0);
    EXPECT_GT(ToneLevel(Both, 8000, 1500, 0, Both.size()), 200) << "the jingle";
    EXPECT_GT(ToneLevel(Both, 8000, 1000, 0, Both.size()), 200) << "and the effect, still sounding";

    // Killed in the middle of an effect, a jingle and a cue: their players die with it.
    ASSERT_EQ(Post("/api/cue/play", R"({"effect":"1"})").Body.rfind(R"({"ok":true,"title":"fx")", 0), 0u);
    const std::vector<pid_t> Players = Helpers("ffplay");
    EXPECT_EQ(Players.size(), 3u);
    Prog->Signal(SIGKILL);
    ASSERT_TRUE(Prog->WaitExit(5000).has_value());
    for (pid_t P : Players)
        EXPECT_TRUE(WaitProcessGone(P, 3000)) << P;
    Prog.reset();
}

TEST_F(Studio, PadsOnAirTakeTurnsInOneSlotAndAVanishedFileIsSkipped) {
    TPulseServer Pulse("ridizidaze_onair_pads");
    TIcecastServer Ice("pads-source-pw", "admin-pw");
    const std::string Music = Files.File("music440.wav"), Next = Files.File("next660.wav");
    MakeTone(Music, 440, 30);
    MakeTone(Next, 660, 30);
    // The pads (kept decoded from the start of the broadcast): 1 kHz, then
    // 1.5, 2, 2.5 and 3 kHz.
    const struct {
        int Hz;
        double Seconds;
    } Pads[] = {{1000, 1.5}, {1500, 0.6}, {2000, 1.5}, {2500, 0.6}, {3000, 0.6}};
    auto FxFile = [&](int Hz) { return Files.File("fx" + std::to_string(Hz) + ".wav"); };
    std::string Slots;
    for (size_t I = 0; I < std::size(Pads); ++I) {
        MakeTone(FxFile(Pads[I].Hz), Pads[I].Hz, Pads[I].Seconds);
        Slots += std::to_string(I + 1) + "=" + FxFile(Pads[I].Hz) + "\r\n";
    }
    WriteFileText(Data.File("ridizidaze-effects.json"), Slots);
    const std::string Mount = "/pads.mp3";
    PlaylistOnAir(Ice, Mount, {Music, Next});
    constexpr double Recorded = 13;
    auto OnAir =
        std::async(std::launch::async, [&] { return RecordListener(Ice.ListenerUrl(Mount), Recorded); });
    ASSERT_TRUE(Ice.WaitForListeners(Mount, 1, 8000)) << Ice.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto Press = [&](const std::string& Id) {
        EXPECT_EQ(
            Post("/api/effects/play", R"({"id":")" + Id + R"("})").Body.rfind(R"({"ok":true,"path":)", 0), 0u)
            << Id;
    };

    // Two more presses while the first effect plays: the second waits in
    // the one slot, the third takes its place there.
    Press("1");
    Press("2");
    Press("3");
    ASSERT_TRUE(Logged("FX bus efeito: fx2000.wav")) << BootLog();
    // Pressed while one plays, its file goes before its turn: skipped with a
    // line in the log, and the next effect still plays.
    Press("4");
    ASSERT_EQ(unlink(FxFile(2500).c_str()), 0);
    ASSERT_TRUE(Logged("FX bus: efeito nao encontrado, ignorado: fx2500.wav"));
    Press("5");
    ASSERT_TRUE(Logged("FX bus efeito: fx3000.wav"));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // The next track: its encoder joins the bus, and a pad is heard over it.
    ASSERT_EQ(Post("/api/player/next").Body, R"({"ok":true})");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Press("1");
    const std::vector<int16_t> S = OnAir.get();
    EXPECT_GE(S.size(), static_cast<size_t>(16000 * (Recorded - 0.5))) << "the listener stayed connected";

    // What was heard, a tenth of a second at a time: the effects and the
    // music in the order they came, repeats folded.
    const int Rate = 16000;
    std::map<int, std::vector<double>> L;
    for (int Hz : {440, 660, 1000, 1500, 2000, 2500, 3000})
        L[Hz] = ToneLevels(S, Rate, Hz, 100);
    std::vector<int> Effects, Tracks;
    int Overlaps = 0;
    for (size_t I = 0; I < L[440].size(); ++I) {
        EXPECT_LT(L[1500][I], 300) << "the request replaced in the slot never plays (window " << I << ")";
        EXPECT_LT(L[2500][I], 300) << "the vanished file never plays (window " << I << ")";
        int Fx = 0, Sounding = 0;
        for (int Hz : {1000, 2000, 3000})
            if (L[Hz][I] > 600) {
                Fx = Hz;
                ++Sounding;
            }
        Overlaps += Sounding > 1;
        if (Fx != 0 && (Effects.empty() || Effects.back() != Fx)) Effects.push_back(Fx);
        const int Track = L[440][I] > 300 ? 440 : (L[660][I] > 300 ? 660 : 0);
        if (Track != 0 && (Tracks.empty() || Tracks.back() != Track)) Tracks.push_back(Track);
        if (Fx == 1000 && Effects.size() == 4) {
            EXPECT_GT(L[660][I], 300) << "the last effect over the next track (window " << I << ")";
        }
    }
    EXPECT_EQ(Effects, (std::vector<int>{1000, 2000, 3000, 1000})) << BootLog();
    // The second starts where the first ends: the windows around that one
    // change may hold both (effects played together would overlap for a second).
    EXPECT_LE(Overlaps, 2) << "one effect at a time";
    EXPECT_EQ(Tracks, (std::vector<int>{440, 660})) << "the music goes on throughout";
    EXPECT_EQ(Post("/api/stop").Body, R"({"ok":true})");
}

TEST_F(Studio, KilledOnAirDuringAnEffectAndACueTheProgramLeavesNoHelper) {
    TPulseServer Pulse("ridizidaze_kill");
    TIcecastServer Ice("pads-source-pw", "admin-pw");
    const std::string Music = Files.File("music.wav"), LongFx = Files.File("long-fx.wav"),
                      Cue = Files.File("cue.wav");
    MakeTone(Music, 440, 20);
    MakeTone(LongFx, 1000, 20);
    MakeTone(Cue, 1500, 20);
    PlaylistOnAir(Ice, "/kill.mp3", {Music});
    // An effect no pad holds is decoded while it plays: its decoder runs
    // beside the encoder, and it sounds in the studio too.
    ASSERT_EQ(Post("/api/effects/play", R"({"path":)" + Q(LongFx) + "}").Body.rfind(R"({"ok":true)", 0), 0u);
    ASSERT_TRUE(Logged("FX bus efeito: long-fx.wav"));
    ASSERT_EQ(Post("/api/cue/play", R"({"path":)" + Q(Cue) + "}").Body.rfind(R"({"ok":true)", 0), 0u);

    // Every helper of the program, recorded by process id while it runs.
    std::map<pid_t, std::string> Children;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (pid_t P : Helpers(""))
                Children.emplace(P, ProcessExe(P));
            return Helpers("ffmpeg").size() >= 2 && Helpers("ffplay").size() >= 2;
        },
        5000))
        << "the encoder and the effect's decoder; the effect and the cue in the studio";
    for (pid_t P : Helpers(""))
        Children.emplace(P, ProcessExe(P));

    Prog->Signal(SIGKILL);
    ASSERT_TRUE(Prog->WaitExit(5000).has_value());
    for (const auto& [P, Exe] : Children)
        EXPECT_TRUE(WaitProcessGone(P, 3000)) << P << " " << Exe << " outlived the program";
    Prog.reset();
}

// 50 presses a second of one pad for a minute: the status document always
// answers promptly, presses fold into the latest instead of queueing, so
// nothing starts once they stop, and ended players are reaped at once.
TEST_F(Studio, PressesFoldIntoTheLatestAndNeverHoldTheStatus) {
    TPulseServer Pulse("ridizidaze_presses");
    const std::string Jingle = Files.File("short.wav");
    MakeTone(Jingle, 1500, 0.4);
    StartProgram();
    ASSERT_EQ(
        Post("/api/cartwall/set", R"({"id":"1","path":)" + Q(Jingle) + "}").Body.rfind(R"({"ok":true)", 0),
        0u);

    using TClock = std::chrono::steady_clock;
    const auto Until = TClock::now() + std::chrono::seconds(60);
    std::vector<std::future<void>> Pressers;
    for (int T = 0; T < 5; ++T) // 5 x 10 a second
        Pressers.push_back(std::async(std::launch::async, [&] {
            for (auto Next = TClock::now(); Next < Until; Next += std::chrono::milliseconds(100)) {
                HttpRequest(Port, "POST", "/api/cartwall/play", R"({"id":"1"})", {}, 30000);
                std::this_thread::sleep_until(Next + std::chrono::milliseconds(100));
            }
        }));
    std::vector<double> Waits;
    while (TClock::now() < Until) {
        const auto T0 = TClock::now();
        const THttpReply R = HttpRequest(Port, "GET", "/api/status", "", {}, 10000);
        Waits.push_back(R.Status == 200 ? std::chrono::duration<double>(TClock::now() - T0).count() : 10.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (auto& P : Pressers)
        P.get();
    ASSERT_GT(Waits.size(), 100u);
    std::sort(Waits.begin(), Waits.end());
    EXPECT_LT(Waits[Waits.size() * 99 / 100], 0.5)
        << "p99 of /api/status; median " << Waits[Waits.size() / 2];

    // The last press may still start its player; after that nothing more.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::vector<pid_t> Before = Helpers("ffplay");
    const auto Watch = TClock::now() + std::chrono::seconds(4);
    while (TClock::now() < Watch) {
        for (pid_t P : Helpers("ffplay"))
            EXPECT_NE(std::find(Before.begin(), Before.end(), P), Before.end())
                << "started after the presses";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Every player has ended (0.4 s of sound) and none waits to be reaped.
    EXPECT_TRUE(WaitUntil([&] { return Helpers("ffplay").empty(); }, 5000));
    EXPECT_TRUE(WaitUntil([&] { return ZombieChildren(Prog->Pid()).empty(); }, 2000))
        << ZombieChildren(Prog->Pid()).size() << " zombies";
}
