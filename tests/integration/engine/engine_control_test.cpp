// The engine behind the control server and the host: the status document
// shows the engine's values, the engine's lines reach the UI log, a dropped
// stream is reconnected at most once per 8 s however many polls arrive, and
// the host builds and tears down the engine around the server.
#include "onair_support.h"

#include "host/umain.h"
#include "platform/uclock.h"
#include "server/uwebserver.h"
#include "support/fakeserver.h"
#include "support/http.h"
#include "support/icecast.h"

#include <atomic>
#include <nlohmann/json.hpp>
#include <random>

namespace {

class Control : public TOnAirTest {
  protected:
    void SetUp() override {
        TOnAirTest::SetUp();
        // Port 0: the server takes a free port and reports it.
        Web = std::make_unique<TRuviaHttpServer>(&Config, Engine.get(), nullptr, nullptr, nullptr, 0);
        Web->SetFolders(Data.Path(), Data.Path());
        Web->Start();
        ASSERT_TRUE(WaitUntil([&] { return Web->Listening() || !Web->StartError().empty(); }, 5000));
        ASSERT_EQ(Web->StartError(), "");
        Port = Web->Port();
        ASSERT_GT(Port, 0);
    }
    void TearDown() override {
        // As the host does: the engine's events leave the server before it goes.
        Engine->Stop();
        Engine->OnLog = nullptr;
        Engine->OnStatus = nullptr;
        Web.reset();
        Rec.Attach(*Engine);
        TOnAirTest::TearDown();
    }
    nlohmann::json Status() {
        const THttpReply R = HttpGet(Port, "/api/status");
        EXPECT_EQ(R.Status, 200);
        return nlohmann::json::parse(R.Body);
    }
    std::string Ring() {
        std::string S;
        for (const auto& L : Web->LogLines())
            S += L + "\n";
        return S;
    }
    int RingCount(const std::string& Text) {
        int N = 0;
        for (const auto& L : Web->LogLines())
            if (L.find(Text) != std::string::npos) ++N;
        return N;
    }

    int Port = 0;
    std::unique_ptr<TRuviaHttpServer> Web;
};

} // namespace

TEST_F(Control, StatusDocumentShowsTheEngineOnAir) {
    TIcecastServer Server(TIcecastOptions{OnAirPassword, "admin-pw", true});
    Config.Update([&](TStreamProfile& P) {
        P.ServerType = stShoutcast1;
        P.Port = Server.ShoutcastSourcePort();
    });
    nlohmann::json J = Status();
    EXPECT_EQ(J["statusText"], "idle");
    EXPECT_EQ(J["live"], false);

    ASSERT_TRUE(Engine->Start()) << Engine->LastError();
    ASSERT_TRUE(WaitUntil([&] { return Engine->BytesSent() > 8000; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    J = Status();
    EXPECT_EQ(J["live"], true);
    EXPECT_EQ(J["connecting"], false);
    EXPECT_EQ(J["statusText"], "live");
    EXPECT_NE(J["uptime"], "00:00:00");
    EXPECT_GT(J["bytes"].get<int64_t>(), 8000);
    EXPECT_NE(J["bytesText"].get<std::string>().find(" KB"), std::string::npos) << J["bytesText"];
    EXPECT_EQ(J["lastError"], "");
    EXPECT_EQ(J["userWantLive"], true);
    EXPECT_EQ(J["trackSwitch"], false);
    const std::string Tail = J["logTail"].dump();
    EXPECT_NE(Tail.find("Handshake SHOUTcast OK. Enviando audio imediatamente..."), std::string::npos)
        << Tail;
    EXPECT_NE(Tail.find("Status: AO VIVO — Ao vivo"), std::string::npos) << Tail;

    Engine->Stop();
    J = Status();
    EXPECT_EQ(J["statusText"], "idle");
    EXPECT_EQ(J["live"], false);
    EXPECT_EQ(J["userWantLive"], false);
    EXPECT_EQ(J["bytes"], 0);
    EXPECT_EQ(J["uptime"], "00:00:00");
    EXPECT_NE(J["logTail"].dump().find("Status: desconectado"), std::string::npos);
    EXPECT_EQ(Ring().find(OnAirPassword), std::string::npos) << Ring();
}

TEST_F(Control, WrongPasswordReachesTheUiLogRedacted) {
    TIcecastServer Server(OnAirPassword, "admin-pw");
    const std::string Wrong = std::string(OnAirPassword) + "-errada";
    Config.Update([&](TStreamProfile& P) {
        P.ServerType = stIcecast2;
        P.Port = Server.Port();
        P.Password = Wrong;
        P.Mount = "/live.mp3";
        P.Reconnect = false;
    });
    ASSERT_FALSE(Engine->Start()) << "the start answers once the server has refused";
    ASSERT_EQ(Engine->Status(), ssError);
    const nlohmann::json J = Status();
    EXPECT_EQ(J["statusText"], "error");
    EXPECT_EQ(J["live"], false);
    const std::string Err = J["lastError"];
    EXPECT_NE(Err.find("401"), std::string::npos) << Err;
    const std::string All = Ring() + J.dump();
    EXPECT_EQ(All.find(Wrong), std::string::npos) << All;
    EXPECT_EQ(All.find(UrlEncode(Wrong)), std::string::npos) << All;
    EXPECT_NE(All.find("Status: ERRO — "), std::string::npos) << All;
    EXPECT_NE(All.find("Resposta Icecast: HTTP/1."), std::string::npos) << All;
}

TEST_F(Control, StopAnswersWithinASecondWhileAStartHangs) {
    // A server that takes the connection and never answers the source request.
    TFakeServer Silent({{TFakeStep::Line(), TFakeStep::Quiet(20000)}});
    Config.Update([&](TStreamProfile& P) {
        P.ServerType = stIcecast2;
        P.Port = Silent.Port();
        P.Reconnect = true;
    });
    std::jthread Starter([&] { HttpRequest(Port, "POST", "/api/start", ""); });
    ASSERT_TRUE(WaitUntil([&] { return Silent.Connections() > 0; }, 10000)) << Ring();
    const uint64_t T0 = TickMs();
    const THttpReply R = HttpRequest(Port, "POST", "/api/stop", "");
    EXPECT_EQ(R.Status, 200);
    EXPECT_LT(TickMs() - T0, CAtOnceMs);
    Starter.join();
    // Polls that follow never put the station back on air.
    for (int I = 0; I < 5; ++I) {
        EXPECT_EQ(Status()["userWantLive"], false);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(Engine->IsRunning());
    EXPECT_EQ(Engine->Status(), ssIdle);
}

TEST_F(Control, StopAnswersWithinASecondWhileAServerTestHangs) {
    // A SHOUTcast server that takes the password and never answers: the test
    // would wait 8 s for its answer, holding the server's lock.
    TFakeServer Silent({{TFakeStep::Line(), TFakeStep::Quiet(20000)}});
    Config.Update([&](TStreamProfile& P) {
        P.ServerType = stShoutcast1;
        P.Port = Silent.Port();
    });
    THttpReply Tested;
    std::jthread Tester([&] { Tested = HttpRequest(Port, "POST", "/api/test", ""); });
    ASSERT_TRUE(WaitUntil([&] { return Silent.Connections() > 0; }, 10000)) << Ring();
    const uint64_t T0 = TickMs();
    const THttpReply R = HttpRequest(Port, "POST", "/api/stop", "");
    EXPECT_EQ(R.Status, 200);
    EXPECT_LT(TickMs() - T0, CAtOnceMs);
    Tester.join();
    EXPECT_NE(Tested.Body.find("\"ok\":false"), std::string::npos) << Tested.Body;
}

TEST_F(Control, ConcurrentPollsReconnectAtMostOncePer8Seconds) {
    // A stream that drops at once: the password is missing, so every start
    // ends in an error while the wish to be live stays.
    Config.Update([](TStreamProfile& P) {
        P.Password = "";
        P.Reconnect = true;
    });
    EXPECT_FALSE(Engine->Start());
    ASSERT_EQ(Engine->Status(), ssError);
    ASSERT_TRUE(Engine->UserWantLive());

    auto Burst = [&] {
        std::vector<std::thread> Polls;
        std::atomic<int> Ok{0};
        for (int I = 0; I < 8; ++I)
            Polls.emplace_back([&] {
                if (HttpGet(Port, "/api/status").Status == 200) ++Ok;
            });
        for (auto& T : Polls)
            T.join();
        EXPECT_EQ(Ok.load(), 8);
    };
    const char* Line = "Reconectando ao servidor (auto)...";
    Burst();
    EXPECT_EQ(RingCount(Line), 1) << Ring();
    Burst();
    EXPECT_EQ(RingCount(Line), 1) << "within 8 s no second reconnection";
    // 8 s later (the stamp moved back instead of waiting)
    Engine->SetLastAutoReconnect(TickMs() - 8001);
    Burst();
    EXPECT_EQ(RingCount(Line), 2) << Ring();

    // Off when the profile says so, or when the user stopped the stream.
    Engine->SetLastAutoReconnect(TickMs() - 8001);
    Config.Update([](TStreamProfile& P) { P.Reconnect = false; });
    Burst();
    Config.Update([](TStreamProfile& P) { P.Reconnect = true; });
    Engine->Stop();
    Burst();
    EXPECT_EQ(RingCount(Line), 2) << Ring();
}

TEST_F(Control, AStopIsNeverUndoneByPollsThatReconnectWhileTheServerComesAndGoes) {
    TIcecastServer Server(OnAirPassword, "admin-pw");
    const int Away = FreeLoopbackPort(); // nothing listens there: the server is gone
    Config.Update([&](TStreamProfile& P) {
        P.ServerType = stIcecast2;
        P.Mount = "/race.mp3";
        P.Reconnect = true;
    });
    // Status polls from three clients at once, each one allowed to reconnect
    // (the 8 s spacing is moved back before every poll).
    std::atomic<bool> Polling{false};
    std::atomic<int> InFlight{0}, LiveSeen{0};
    std::vector<std::jthread> Pollers;
    for (int I = 0; I < 3; ++I)
        Pollers.emplace_back([&](std::stop_token Stop) {
            while (!Stop.stop_requested()) {
                ++InFlight;
                if (Polling) {
                    Engine->SetLastAutoReconnect(TickMs() - 8001);
                    const THttpReply R = HttpGet(Port, "/api/status");
                    if (R.Body.find("\"live\":true") != std::string::npos) ++LiveSeen;
                }
                --InFlight;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });

    // Most rounds race the stop against reconnections that fail at once (no
    // server to reach); every fifth the server is away at the operator's start
    // (nothing listens) and back for the polls, whose reconnection gets on air
    // before, or while, the stop comes.
    std::mt19937 Rng(18);
    constexpr int CRounds = 200;
    int Round = 0;
    for (; Round < CRounds; ++Round) {
        const bool Back = Round % 5 == 4;
        Config.Update([&](TStreamProfile& P) {
            P.Host = Back ? "127.0.0.1" : "";
            P.Port = Away;
        });
        // The operator's start fails; the station is still wanted on air.
        const THttpReply Start = HttpRequest(Port, "POST", "/api/start", "", {}, 30000);
        EXPECT_NE(Start.Body.find("\"ok\":false"), std::string::npos) << Start.Body;
        if (Back) Config.Update([&](TStreamProfile& P) { P.Port = Server.Port(); });
        Polling = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(Rng() % (Back ? 400 : 20)));
        const THttpReply Stop = HttpRequest(Port, "POST", "/api/stop", "", {}, 30000);
        EXPECT_EQ(Stop.Status, 200);
        // The polls go on a while after the stop has answered.
        std::this_thread::sleep_for(std::chrono::milliseconds(Back ? 100 : 20));
        Polling = false;
        ASSERT_TRUE(WaitUntil([&] { return InFlight == 0; }, 20000));
        if (Engine->IsRunning() || Engine->UserWantLive() || Engine->Status() == ssLive) {
            ADD_FAILURE() << "back on air after the stop in round " << Round << "\n" << Ring();
            break;
        }
    }
    for (auto& P : Pollers)
        P.request_stop();
    Pollers.clear();
    std::cout << Round << " rounds; polls saw the station live " << LiveSeen << " times\n";
    EXPECT_GT(LiveSeen.load(), 0) << "no reconnection got on air: the race was not run";
    EXPECT_TRUE(WaitUntil([&] { return !Server.MountLive("/race.mp3"); }, 5000));
    EXPECT_FALSE(Engine->IsRunning());
}

TEST(Host, CreatesTheEngineAndStopsItBeforeTheServerGoes) {
    TTempDir Data;
    SetDataFolder(Data.Path());
    TIcecastServer Server(OnAirPassword, "admin-pw");
    {
        TStreamProfile P;
        P.ServerType = stIcecast2;
        P.Host = "127.0.0.1";
        P.Port = Server.Port();
        P.Password = OnAirPassword;
        P.Mount = "/host.mp3";
        P.AudioSource = "test";
        P.TestTone = true;
        P.Codec = acMP3;
        P.Bitrate = 64;
        P.SampleRate = 44100;
        P.SaveToIni(TStreamConfig::DefaultIniPath());
    }
    THostOptions Options;
    Options.BasePort = FreeLoopbackPort(11);
    // The first port of the range is taken: the host frees that server and
    // binds the next one, and the engine's events follow the server that stays.
    TPortHolder Taken(Options.BasePort);
    ASSERT_TRUE(Taken.Held());
    {
        TFormMain Form(Options);
        ASSERT_TRUE(Form.Created());
        ASSERT_NE(Form.Engine(), nullptr);
        Form.EnsureServer();
        ASSERT_NE(Form.Web(), nullptr);
        EXPECT_EQ(Form.Port(), Options.BasePort + 1);
        EXPECT_EQ(Form.Engine()->OnGetPlayerFile.Call(std::string("x"), Form.Engine()), "");
        EXPECT_FALSE(Form.Engine()->OnPlayerAdvance.Call(true, Form.Engine()));

        ASSERT_TRUE(Form.Engine()->Start()) << Form.Engine()->LastError();
        ASSERT_TRUE(Server.WaitForMount("/host.mp3", 10000)) << Server.Log();
        const nlohmann::json J = nlohmann::json::parse(HttpGet(Form.Port(), "/api/status").Body);
        EXPECT_EQ(J["statusText"], "live");
        EXPECT_NE(J["logTail"].dump().find("Fonte: TOM DE TESTE (sem microfone)"), std::string::npos);
        EXPECT_EQ(J.dump().find(OnAirPassword), std::string::npos);
        // Destruction with the station on air: the engine stops first, then
        // the server goes; no event may reach it afterwards.
    }
    EXPECT_TRUE(WaitUntil([&] { return !Server.MountLive("/host.mp3"); }, 5000));
    EXPECT_TRUE(ChildFFmpegs().empty());
    const std::string Boot = ReadFileText(Data.File("ridizidaze-boot.log"));
    EXPECT_NE(Boot.find("Form.Destroy — parando audio"), std::string::npos);
    const std::string EngineLog = ReadFileText(Data.File("ridizidaze-log.txt"));
    EXPECT_NE(EngineLog.find("Transmissao parada."), std::string::npos) << EngineLog;
    EXPECT_EQ(EngineLog.find(OnAirPassword), std::string::npos) << EngineLog;
}
