// Going on and off air, checking the server and waiting for a free source
// slot through the running program: against a real icecast2 that a listener
// hears, and against scripted SHOUTcast servers.
#include "routes_fixture.h"

#include "support/fakeserver.h"
#include "support/icecast.h"
#include "support/listener.h"

#include <chrono>
#include <filesystem>
#include <future>

namespace fs = std::filesystem;

namespace {
// The whole reply body is compared byte for byte, so key order and spacing in the start reply
// matter.
const std::string COkStart = R"({"ok":true})";
// The reply of a SHOUTcast v1 server that accepts the password with the slot free: "OK2", a
// capabilities header, then the blank line that ends the headers.
const std::string CFreeSlot = "OK2\r\nicy-caps:11\r\n\r\n";
// Each script serves one connection: it reads one line (the password the client sends), then sends
// its reply.
const TFakeScript CBusy = {TFakeStep::Line(), TFakeStep::Reply("Stream In Use\r\n")};
const TFakeScript CAccept = {TFakeStep::Line(), TFakeStep::Reply(CFreeSlot)};
const TFakeScript CWrongPassword = {TFakeStep::Line(), TFakeStep::Reply("Invalid Password\r\n")};

// A profile body for a SHOUTcast v1 server on the loopback port.
std::string ShoutcastBody(int Port, const std::string& Password) {
    // No mount field, since a SHOUTcast v1 profile has none; the port is the fake server's.
    return R"({"serverType":"Shoutcast1","host":"127.0.0.1","port":)" + std::to_string(Port) +
           R"(,"password":")" + Password + R"(","audioSource":"test","codec":"MP3","bitrate":64})";
}

// Parses a fresh /api/status on each call, so a WaitUntil predicate sees the latest state; a body
// that is not JSON throws and fails the test.
nlohmann::json Status(int Port) {
    return nlohmann::json::parse(HttpGet(Port, "/api/status").Body);
}
} // namespace

TEST_F(RoutesTest, StartPutsTheToneOnAirAndStopTakesItOff) {
    TIcecastServer Ice("route-source-pw", "route-admin-pw");
    StartProgram();
    const std::string Mount = "/routes.mp3";
    const std::string Body = R"({"serverType":"Icecast2","host":"127.0.0.1","port":)" +
                             std::to_string(Ice.Port()) + R"(,"password":"route-source-pw","mount":")" +
                             Mount +
                             R"(","audioSource":"test","codec":"MP3","bitrate":64,"sampleRate":44100})";

    const THttpReply Started = Post("/api/start", Body);
    ExpectJson(Started, 200, CUtf8, "POST /api/start");
    EXPECT_EQ(Started.Body, COkStart);
    // The profile was saved before going on air.
    EXPECT_NE(Ini().find("Mount=" + Mount), std::string::npos) << Ini();
    // Waits up to 15 s for icecast2 to list the mount; both logs are printed only on failure.
    ASSERT_TRUE(Ice.WaitForMount(Mount, 15000)) << Ice.Log() << BootLog();

    // A listener hears the tone, and the statistics count it.
    auto Heard = std::async(std::launch::async, [&] { return RecordListener(Ice.ListenerUrl(Mount), 3); });
    // Blocks until icecast2 counts the listener, so the statistics request below sees exactly one.
    ASSERT_TRUE(Ice.WaitForListeners(Mount, 1, 8000)) << Ice.Log();
    const THttpReply Figures = Get("/api/listeners");
    ExpectJson(Figures, 200, CUtf8, "listeners");
    // The whole body is compared, so unique, peak, song and streamStatus must keep these exact
    // values next to current.
    EXPECT_EQ(Figures.Body, R"({"ok":true,"current":1,"unique":0,"peak":0,"song":"","streamStatus":0})");
    EXPECT_NEAR(DominantFrequency(Heard.get(), 16000), 440.0, 10.0);
    // Polls for up to 10 s rather than reading once, because "live" may lag behind the mount
    // appearing on the server.
    EXPECT_TRUE(WaitUntil([&] { return Status(Port)["live"] == true; }, 10000)) << Get("/api/status").Body;
    EXPECT_EQ(Status(Port)["userWantLive"], true);

    const THttpReply Stopped = Post("/api/stop");
    // Stop answers with the CPlain content type, not the CUtf8 that start uses.
    ExpectJson(Stopped, 200, CPlain, "POST /api/stop");
    EXPECT_EQ(Stopped.Body, R"({"ok":true})");
    EXPECT_TRUE(WaitUntil([&] { return !Ice.MountLive(Mount); }, 10000)) << Ice.Log();
    const auto After = Status(Port);
    EXPECT_EQ(After["live"], false);
    EXPECT_EQ(After["userWantLive"], false);
    // The source password sent in the start body must appear nowhere in the status document.
    EXPECT_EQ(Get("/api/status").Body.find("route-source-pw"), std::string::npos);
}

TEST_F(RoutesTest, AStartThatFailsAnswersWithTheEnginesError) {
    StartProgram();
    // An empty host fails before the password is checked.
    const THttpReply NoHost = Post("/api/start", R"({"host":"","password":"x"})");
    ExpectJson(NoHost, 200, CUtf8, "no host");
    EXPECT_EQ(NoHost.Body,
              R"({"ok":false,"error":"Informe o host do servidor.","errorCode":"start.noHost"})");
    // clearPassword with no password field makes the start fail on the password.
    const THttpReply NoPassword = Post("/api/start", R"({"host":"127.0.0.1","clearPassword":true})");
    EXPECT_EQ(NoPassword.Body,
              R"({"ok":false,"error":"Informe a senha do encoder/source.","errorCode":"start.noPassword"})");
    // Stop answers ok even though nothing went on air.
    EXPECT_EQ(Post("/api/stop").Body, R"({"ok":true})");
}

TEST_F(RoutesTest, TheServerTestChangesTheProfileInMemoryOnly) {
    StartProgram();
    // A busy slot still counts as ok, because the password was accepted; only the wrong password
    // gives ok false.
    struct TCase {
        TFakeScript Script;
        bool Ok;
        std::string Code; // of the program's message, beside it
        std::string Detail;
    } Cases[] = {
        {CAccept, true, "test.free", "OK! Senha aceita e stream LIVRE. Pode transmitir agora."},
        {CBusy, true, "test.busy",
         "Senha CORRETA. Stream OCUPADO (AutoDJ ainda manda audio no servidor).\r\n"
         "Use: AutoDJ Desligar + Desconectar Source (kick).\r\nSo conecte quando a radio ficar muda."},
        {CWrongPassword, false, "test.wrongPassword",
         "Conectou no SHOUTcast, mas a SENHA esta errada.\r\n"
         "Use a senha do painel \"Streaming Ao Vivo\" (campo SENHA/PASSWORD)."},
    };
    for (const auto& C : Cases) {
        // A new fake server for each case, so Connections() counts only this case's requests.
        TFakeServer Server({C.Script});
        const THttpReply R = Post("/api/test", ShoutcastBody(Server.Port(), "test-pw"));
        ExpectJson(R, 200, CUtf8, C.Detail);
        EXPECT_EQ(nlohmann::json::parse(R.Body),
                  nlohmann::json({{"ok", C.Ok}, {"detail", C.Detail}, {"detailCode", C.Code}}));
        // Eight bytes are exactly "test-pw" (7) plus the newline.
        ASSERT_TRUE(Server.WaitReceived(0, 8, 5000));
        EXPECT_EQ(Server.Received(0), "test-pw\n");

        // An empty body tests the profile as it now is.
        EXPECT_EQ(Post("/api/test").Body, R.Body);
        // Two connections: the test with a body, then the one with an empty body.
        EXPECT_EQ(Server.Connections(), 2u);
        // The config shows the tested port and type, so the body replaced the in-memory profile.
        const auto Doc = nlohmann::json::parse(Get("/api/config").Body);
        EXPECT_EQ(Doc["port"], Server.Port());
        EXPECT_EQ(Doc["serverType"], "Shoutcast1");
    }
    // Nothing was saved.
    EXPECT_FALSE(fs::exists(Data.File("ridizidaze.ini")));
}

TEST_F(RoutesTest, WaitingForAFreeSourceDoesNotHoldUpOtherClients) {
    // Busy twice, then free; the engine's own connection then goes on air.
    TFakeServer Server({CBusy, CBusy, CAccept, {TFakeStep::Line(), TFakeStep::Reply(CFreeSlot)}});
    StartProgram();
    // The wait runs on its own thread with a 30 s limit, so the test can send other requests
    // meanwhile.
    auto Waited = std::async(std::launch::async, [&] {
        return HttpRequest(Port, "POST", "/api/wait-connect", ShoutcastBody(Server.Port(), "wait-pw"), {},
                           30000);
    });
    // While the request waits, other requests are answered, also those that take the lock.
    ASSERT_TRUE(WaitUntil([&] { return Server.Connections() >= 1; }, 10000));
    const THttpReply During = Get("/api/status");
    ExpectJson(During, 200, CUtf8, "status during the wait");
    EXPECT_EQ(nlohmann::json::parse(During.Body)["statusText"], "connecting");
    ExpectJson(Get("/api/config"), 200, CUtf8, "profile during the wait");
    // The wait is still pending after the status and config requests were answered.
    EXPECT_EQ(Waited.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    const THttpReply R = Waited.get();
    ExpectJson(R, 200, CUtf8, "POST /api/wait-connect");
    EXPECT_EQ(R.Body,
              R"({"ok":true,"detail":"Stream liberou! Conectando encoder...","detailCode":"wait.freed"})");
    // At least four: three probes plus the engine's own connection.
    EXPECT_GE(Server.Connections(), 4u);
    EXPECT_NE(Ini().find("Password=wait-pw"), std::string::npos) << "saved before the wait";
    // The engine's connection carries the encoded tone.
    EXPECT_TRUE(Server.WaitReceived(3, 4096, 15000)) << BootLog();
    EXPECT_EQ(Post("/api/stop").Body, R"({"ok":true})");
    // Stopping must close the broadcast connection.
    EXPECT_TRUE(Server.WaitClosed(3, 10000));
}

TEST_F(RoutesTest, AWaitForAFreeSourceEndsWithARefusalOrWithTheProgram) {
    {
        TFakeServer Refusing({CWrongPassword});
        // The program started here keeps running after this block, and the second part reuses it.
        StartProgram();
        const THttpReply R = Post("/api/wait-connect", ShoutcastBody(Refusing.Port(), "bad-pw"));
        ExpectJson(R, 200, CUtf8, "refused");
        // A refusal leaves error empty and puts the reason in detail.
        EXPECT_EQ(R.Body,
                  R"({"ok":false,"error":"","detail":"Senha invalida.","detailCode":"wait.badPassword"})");
    }
    // Quitting while a request waits: the wait ends and the program quits
    // long before the wait would have run out.
    TFakeServer Busy({CBusy});
    auto Waited = std::async(std::launch::async, [&] {
        // The request's 60 s limit is far above the 20 s allowed below for the program to exit.
        return HttpRequest(Port, "POST", "/api/wait-connect", ShoutcastBody(Busy.Port(), "busy-pw"), {},
                           60000);
    });
    ASSERT_TRUE(WaitUntil([&] { return Busy.Connections() >= 1; }, 10000));
    // The signal is sent only after the fake server saw a probe, so the wait is under way.
    Prog->Signal(SIGTERM);
    const auto Rc = Prog->WaitExit(20000);
    ASSERT_TRUE(Rc.has_value()) << "the program did not quit during the wait";
    // Exit code 0: quitting during a wait is a normal shutdown.
    EXPECT_EQ(*Rc, 0);
    // The waiting request is answered before the server goes.
    const THttpReply R = Waited.get();
    ExpectJson(R, 200, CUtf8, "the wait cut short");
    EXPECT_EQ(R.Body,
              R"({"ok":false,"error":"","detail":"Espera cancelada.","detailCode":"wait.cancelled"})");
}
