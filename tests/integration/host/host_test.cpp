// The real program, started headless on a fresh data folder: boot log, port
// range, status document, single copy per folder, quitting on signals, and
// who may reach its control server.
#include "support/http.h"
#include "support/program.h"
#include "support/tempdir.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {
const std::string CDestroyLine = "Form.Destroy — parando audio";

std::string MaskTimes(const std::string& S) {
    return std::regex_replace(S, std::regex(R"(\[\d\d:\d\d:\d\d\])"), "[T]");
}

// Messages of the boot log, in order; every line must have the stamp format.
std::vector<std::string> BootMessages(const std::string& Log) {
    std::vector<std::string> Out;
    static const std::regex Stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  )");
    size_t P = 0;
    while (P < Log.size()) {
        size_t E = Log.find("\r\n", P);
        if (E == std::string::npos) E = Log.size();
        std::string Line = Log.substr(P, E - P);
        // Multi-line messages continue without a stamp.
        if (std::regex_search(Line, Stamp))
            Out.push_back(Line.substr(25));
        else if (!Out.empty())
            Out.back() += "\r\n" + Line;
        else
            ADD_FAILURE() << "boot log line without a stamp: " << Line;
        P = E + 2;
    }
    return Out;
}

std::map<std::string, std::string> Snapshot(const std::string& Dir) {
    std::map<std::string, std::string> Files;
    for (const auto& E : fs::directory_iterator(Dir))
        Files[E.path().filename().string()] = ReadFileText(E.path().string());
    return Files;
}

class HostTest : public ::testing::Test {
  protected:
    void SetUp() override { Base = FreeLoopbackPort(11); }

    std::unique_ptr<TProgram> Start(const std::string& DataDir, int Port, std::vector<std::string> Extra = {},
                                    std::vector<std::string> Env = {}) {
        std::vector<std::string> Args{"--headless", "--data-dir", DataDir, "--port", std::to_string(Port)};
        Args.insert(Args.end(), Extra.begin(), Extra.end());
        return std::make_unique<TProgram>(RIDIZIDAZE_BINARY, Args, Env);
    }
    std::unique_ptr<TProgram> Start() { return Start(Data.Path(), Base); }

    // Waits for the printed UI address; fails the test when it does not come.
    void WaitReady(TProgram& P, int Port) {
        const std::string Url = "interface em http://127.0.0.1:" + std::to_string(Port) + "/";
        ASSERT_TRUE(P.WaitForStdout(Url, 15000))
            << "stdout: " << P.Stdout() << "\nstderr: " << P.Stderr() << "\nboot log:\n"
            << BootLog();
    }

    std::string BootLog() const { return ReadFileText(Data.File("ridizidaze-boot.log")); }

    void Terminate(TProgram& P) {
        P.Signal(SIGTERM);
        auto Rc = P.WaitExit(5000);
        ASSERT_TRUE(Rc.has_value());
        EXPECT_EQ(*Rc, 0);
    }

    TTempDir Data;
    int Base = 0;
};
} // namespace

TEST_F(HostTest, StatusDocumentOfAFreshStation) {
    // A profile whose FFmpeg path names an existing file is used as it stands.
    WriteFileText(Data.File("my-ffmpeg"), "");
    WriteFileText(Data.File("ridizidaze.ini"),
                  "[Server]\r\nType=Icecast2\r\nHost=  radio.example \r\nPort=8010\r\n"
                  "[App]\r\nFFmpegPath=" +
                      Data.File("my-ffmpeg") + "\r\n");
    auto P = Start();
    WaitReady(*P, Base);

    THttpReply R = HttpGet(Base, "/api/status");
    ASSERT_TRUE(R.Ok);
    EXPECT_EQ(R.Status, 200);
    EXPECT_EQ(R.Header("content-type"), "application/json; charset=utf-8");
    const std::string P0 = std::to_string(Base);
    EXPECT_EQ(
        MaskTimes(R.Body),
        R"({"live":false,"connecting":false,"statusText":"idle","uptime":"00:00:00","bytes":0,)"
        R"("bytesText":"0 B","lastError":"","ffmpeg":")" +
            Data.File("my-ffmpeg") +
            R"(","listeners":null,"song":"","host":"radio.example","port":8010,"serverType":"Icecast2",)"
            R"("serverUrl":"http://radio.example:8010/","userWantLive":false,"trackSwitch":false,)"
            R"("logTail":["[T]  UI web em http://127.0.0.1:)" +
            P0 + R"(/"],"lastErrorCode":"","lastErrorArg":"",)" +
            R"("logEvents":[{"code":"ui.address","arg":"http://127.0.0.1:)" + P0 +
            R"(/","argCode":"","argArg":"","error":false}]})");
    EXPECT_TRUE(nlohmann::json::accept(R.Body));

    THttpReply Page = HttpGet(Base, "/");
    EXPECT_EQ(Page.Status, 200);
    EXPECT_EQ(Page.Header("content-type"), "text/html; charset=utf-8");
    Terminate(*P);

    auto Msgs = BootMessages(BootLog());
    ASSERT_GE(Msgs.size(), 6u) << BootLog();
    EXPECT_EQ(Msgs[0], "Form.Create start");
    EXPECT_EQ(Msgs[1], "Form.Create done, ui=http://127.0.0.1:" + P0 + "/ startHidden=False");
    EXPECT_EQ(Msgs[2], "Starting HTTP server on " + P0);
    EXPECT_EQ(Msgs[3], "HTTP bound on " + P0);
    EXPECT_TRUE(std::regex_match(Msgs[4], std::regex(R"(Server ready after \d+ ticks)"))) << Msgs[4];
    EXPECT_EQ(Msgs.back(), CDestroyLine);
}

TEST_F(HostTest, AFreshFolderGetsTheBootLogThePlaylistAndTheLibrary) {
    fs::remove_all(Data.Path());
    auto P = Start(Data.Path(), Base, {"/MINIMIZED"});
    WaitReady(*P, Base);
    auto Doc = nlohmann::json::parse(HttpGet(Base, "/api/status").Body);
    EXPECT_EQ(Doc["statusText"], "idle");
    EXPECT_EQ(Doc["host"], "");
    EXPECT_EQ(Doc["port"], 8000);
    EXPECT_EQ(Doc["serverType"], "Shoutcast2");
    // The default "ffmpeg" names no file here: the one found on the system is used.
    const std::string Ffmpeg = Doc["ffmpeg"];
    EXPECT_TRUE(fs::is_regular_file(Ffmpeg)) << Ffmpeg;
    EXPECT_EQ(fs::path(Ffmpeg).filename(), "ffmpeg");
    Terminate(*P);
    EXPECT_EQ(BootMessages(BootLog())[1],
              "Form.Create done, ui=http://127.0.0.1:" + std::to_string(Base) + "/ startHidden=True");
    // The profile is never written on its own, not even on exit; the
    // (empty) playlist is saved on exit, the library at start-up and exit.
    auto Files = Snapshot(Data.Path());
    ASSERT_EQ(Files.size(), 3u);
    EXPECT_EQ(Files.begin()->first, "ridizidaze-boot.log");
    EXPECT_EQ(Files["ridizidaze-library.json"],
              "{\"lastPath\":\"\",\"activePlaylist\":\"Padrao\",\"folders\":[],"
              "\"playlists\":[{\"name\":\"Padrao\",\"file\":\"ridizidaze-"
              "playlist.json\"}]}\r\n");
    EXPECT_EQ(Files["ridizidaze-playlist.json"], "{\r\n  \"index\": -1,\r\n  \"items\": [\r\n  ]\r\n}\r\n");
}

TEST_F(HostTest, TakenPortsAreSkipped) {
    TPortHolder H0(Base), H1(Base + 1);
    ASSERT_TRUE(H0.Held() && H1.Held());
    auto P = Start();
    WaitReady(*P, Base + 2);
    EXPECT_EQ(HttpGet(Base + 2, "/api/status").Status, 200);
    Terminate(*P);

    std::vector<std::string> Ports;
    for (const auto& M : BootMessages(BootLog()))
        if (M.rfind("Starting HTTP", 0) == 0 || M.rfind("Port ", 0) == 0 || M.rfind("HTTP bound", 0) == 0)
            Ports.push_back(M);
    const std::string Fail = " falhou: ESocketError: Address already in use";
    std::vector<std::string> Expected{
        "Starting HTTP server on " + std::to_string(Base),     "Port " + std::to_string(Base) + Fail,
        "Starting HTTP server on " + std::to_string(Base + 1), "Port " + std::to_string(Base + 1) + Fail,
        "Starting HTTP server on " + std::to_string(Base + 2), "HTTP bound on " + std::to_string(Base + 2)};
    EXPECT_EQ(Ports, Expected) << BootLog();
}

TEST_F(HostTest, NoFreePortEndsTheProgram) {
    std::vector<std::unique_ptr<TPortHolder>> Held;
    for (int I = 0; I < 11; ++I) {
        Held.push_back(std::make_unique<TPortHolder>(Base + I));
        ASSERT_TRUE(Held.back()->Held());
    }
    auto P = Start();
    auto Rc = P->WaitExit(30000);
    ASSERT_TRUE(Rc.has_value()) << BootLog();
    EXPECT_EQ(*Rc, 1);
    const std::string Msg = "Nenhuma porta livre entre " + std::to_string(Base) + "-" +
                            std::to_string(Base + 10) +
                            ".\r\nUltimo erro: ESocketError: Address already in use\r\n"
                            "Feche outras copias do Ruvia Davov e tente de novo.";
    auto Msgs = BootMessages(BootLog());
    int Failures = 0;
    for (const auto& M : Msgs)
        Failures += M.rfind("Port ", 0) == 0;
    EXPECT_EQ(Failures, 11);
    EXPECT_NE(std::find(Msgs.begin(), Msgs.end(), "FALLBACK: Erro ao iniciar servidor: " + Msg), Msgs.end())
        << BootLog();
    EXPECT_EQ(Msgs.back(), CDestroyLine);
    EXPECT_NE(P->Stderr().find("Erro ao iniciar servidor: Nenhuma porta livre entre"), std::string::npos)
        << P->Stderr();
}

TEST_F(HostTest, ASecondCopyOnTheSameFolderLeavesAtOnce) {
    auto First = Start();
    WaitReady(*First, Base);
    auto Before = Snapshot(Data.Path());

    auto Second = Start(Data.Path(), Base);
    auto Rc = Second->WaitExit(10000);
    ASSERT_TRUE(Rc.has_value());
    EXPECT_EQ(*Rc, 1);
    EXPECT_EQ(Second->Stderr(), "Ruvia Davov ja esta em execucao.\n");

    // Nothing was created or changed; the boot log only gained the second copy's lines.
    auto After = Snapshot(Data.Path());
    ASSERT_EQ(After.size(), Before.size());
    for (const auto& [Name, Content] : Before) {
        ASSERT_TRUE(After.count(Name)) << Name;
        if (Name != "ridizidaze-boot.log") {
            EXPECT_EQ(After[Name], Content) << Name;
        }
    }
    const std::string OldLog = Before["ridizidaze-boot.log"], NewLog = After["ridizidaze-boot.log"];
    ASSERT_EQ(NewLog.compare(0, OldLog.size(), OldLog), 0);
    EXPECT_EQ(BootMessages(NewLog.substr(OldLog.size())),
              (std::vector<std::string>{"Segunda copia: pedido de mostrar a janela entregue",
                                        "Ruvia Davov ja esta em execucao.", CDestroyLine}));

    // The first copy serves on; a station with a folder of its own starts beside
    // it and takes the next port instead of sharing the first one's.
    EXPECT_EQ(HttpGet(Base, "/api/status").Status, 200);
    TTempDir Other;
    auto Neighbour = Start(Other.Path(), Base);
    WaitReady(*Neighbour, Base + 1);
    EXPECT_NE(
        ReadFileText(Other.File("ridizidaze-boot.log")).find("Port " + std::to_string(Base) + " falhou: "),
        std::string::npos);
    Terminate(*Neighbour);
    Terminate(*First);
}

TEST_F(HostTest, QuitSignalsEndTheProgramPromptly) {
    for (int Sig : {SIGTERM, SIGINT}) {
        auto P = Start();
        WaitReady(*P, Base);
        P->Signal(Sig);
        auto Rc = P->WaitExit(2000);
        ASSERT_TRUE(Rc.has_value()) << "still running 2 s after signal " << Sig;
        EXPECT_EQ(*Rc, 0);
        EXPECT_EQ(BootMessages(BootLog()).back(), CDestroyLine);
        EXPECT_FALSE(HttpGet(Base, "/api/status").Ok);
    }
}

TEST_F(HostTest, ListeningBeyondLoopbackNeedsATokenFromTheEnvironment) {
    {
        auto P = Start(Data.Path(), Base, {"--listen", "0.0.0.0"}, {"RIDIZIDAZE_TOKEN="});
        auto Rc = P->WaitExit(5000);
        ASSERT_TRUE(Rc.has_value());
        EXPECT_EQ(*Rc, 1);
        EXPECT_NE(P->Stderr().find("RIDIZIDAZE_TOKEN"), std::string::npos) << P->Stderr();
        EXPECT_FALSE(fs::exists(Data.File("ridizidaze-boot.log")));
    }
    auto P = Start(Data.Path(), Base, {"--listen", "0.0.0.0"}, {"RIDIZIDAZE_TOKEN=s3cr3t-token-0123456789"});
    WaitReady(*P, Base);
    EXPECT_EQ(HttpGet(Base, "/api/status").Status, 403);
    EXPECT_EQ(HttpGet(Base, "/api/status", {{"Authorization", "Bearer s3cr3t-token-0123456789"}}).Status,
              200);
    EXPECT_EQ(HttpGet(Base, "/api/status",
                      {{"Host", "studio.lan"},
                       {"Cookie", "ridizidaze_token_" + std::to_string(Base) + "=s3cr3t-token-0123456789"}})
                  .Status,
              200);
    // The token never shows in the boot log or on the command line.
    Terminate(*P);
    EXPECT_EQ(BootLog().find("s3cr3t"), std::string::npos);
}

TEST_F(HostTest, ShortTokensAreRefused) {
    auto P = Start(Data.Path(), Base, {"--listen", "0.0.0.0"}, {"RIDIZIDAZE_TOKEN=only-15-chars-x"});
    auto Rc = P->WaitExit(5000);
    ASSERT_TRUE(Rc.has_value());
    EXPECT_EQ(*Rc, 1);
    EXPECT_NE(P->Stderr().find("pelo menos 16 caracteres"), std::string::npos) << P->Stderr();
    EXPECT_FALSE(fs::exists(Data.File("ridizidaze-boot.log")));
}

// Another loopback address: the program's own probe reaches it, and requests
// addressed to it are answered.
TEST_F(HostTest, ListensOnAnotherLoopbackAddress) {
    auto P = Start(Data.Path(), Base, {"--listen", "127.0.0.2"});
    ASSERT_TRUE(P->WaitForStdout("http://127.0.0.2:" + std::to_string(Base) + "/", 15000))
        << P->Stdout() << P->Stderr() << BootLog();
    httplib::Client C("127.0.0.2", Base);
    auto R = C.Get("/api/status", {{"Authorization", "Bearer " + TestAccessToken()}});
    ASSERT_TRUE(R);
    EXPECT_EQ(R->status, 200) << R->body;
    Terminate(*P);
    EXPECT_EQ(BootLog().find("porta ocupada"), std::string::npos) << BootLog();
}

TEST_F(HostTest, BadCommandLinesAreRefused) {
    struct TCase {
        std::vector<std::string> Args;
        int Rc;
    } Cases[] = {
        {{"--port", "0"}, 2},         {{"--port", "65530"}, 2}, {{"--port", "abc"}, 2},
        {{"--listen", "nowhere"}, 2}, {{"--frobnicate"}, 2},    {{"--help"}, 0},
    };
    for (const auto& C : Cases) {
        TProgram P(RIDIZIDAZE_BINARY, C.Args);
        auto Rc = P.WaitExit(5000);
        ASSERT_TRUE(Rc.has_value());
        EXPECT_EQ(*Rc, C.Rc) << C.Args[0];
        EXPECT_NE((C.Rc == 0 ? P.Stdout() : P.Stderr()).find("uso: ridizidaze"), std::string::npos);
    }
}
