// The server frame: start and stop, listen failures, the UI log ring, the
// status document and the hand-off of dialogs to the UI thread.
#include "server_fixture.h"
#include "support/uiloop.h"

#include <atomic>
#include <chrono>
#include <future>
#include <glib.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

namespace {
// Hides the clock in "[hh:nn:ss]" stamps.
std::string MaskTimes(const std::string& S) {
    // The pattern needs exactly two digits per field inside square brackets, so "[09:05:07]  x"
    // becomes "[T]  x" while any other bracketed text is left unchanged.
    return std::regex_replace(S, std::regex(R"(\[\d\d:\d\d:\d\d\])"), "[T]");
}

// Whole milliseconds on the monotonic clock since T0, truncated by duration_cast, so changes to
// the wall clock cannot distort how long Stop appears to take.
long long MsSince(std::chrono::steady_clock::time_point T0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - T0)
        .count();
}
} // namespace

// ---- Start and stop ------------------------------------------------------------------

TEST_F(ServerTest, StartAndStopCanBeRepeatedAndStopIsPrompt) {
    // The fixture's server exists but has not been started, so it begins inactive, and a Stop on
    // an inactive server must return without effect.
    EXPECT_FALSE(Srv->Active());
    Srv->Stop(); // not active: nothing happens
    // Three full rounds check that a stopped server can start again and serve requests each time.
    for (int Round = 0; Round < 3; ++Round) {
        StartServer();
        EXPECT_TRUE(Srv->Active());
        // A second Start while active must not open another listener or log another announcement;
        // the final count of 3 depends on this.
        Srv->Start(); // already active: nothing happens
        EXPECT_EQ(HttpGet(Port, "/api/status").Status, 200) << Round;

        auto T0 = std::chrono::steady_clock::now();
        Srv->Stop();
        long long Ms = MsSince(T0);
        // RecordProperty writes each round's stop time into the test report, so slow stops show up
        // even when they pass the one-second limit.
        RecordProperty("stop_ms_round_" + std::to_string(Round), std::to_string(Ms));
        EXPECT_LT(Ms, 1000) << "Stop took " << Ms << " ms";
        EXPECT_FALSE(Srv->Active());
        // After Stop the request must fail outright (Ok false), not merely return a non-200
        // status.
        EXPECT_FALSE(HttpGet(Port, "/api/status").Ok) << "still answering after Stop";
    }
    // One "UI web" line per real start (each on the port it got).
    int Starts = 0;
    // Counts the lines that carry the start announcement prefix; exactly 3 means only the real
    // starts logged it and the redundant Start did not.
    for (const auto& L : Srv->LogLines())
        Starts += L.find("UI web em http://127.0.0.1:") != std::string::npos;
    EXPECT_EQ(Starts, 3);
}

TEST_F(ServerTest, StopRightAfterStartAndWithAnIdleClientStillReturns) {
    // Twenty Start/Stop pairs with no pause between them make Stop meet a listener that may not
    // have bound yet; each call only has to return.
    for (int I = 0; I < 20; ++I) {
        Srv->Start();
        Srv->Stop();
    }
    StartServer();
    // A client that connects and never sends a request.
    auto Silent = std::async(std::launch::async, [&] { return SendRawHttp(Port, "", 5000); });
    // Gives the client time to connect, so the idle connection is really open when Stop begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto T0 = std::chrono::steady_clock::now();
    Srv->Stop();
    // 3000 ms is below the client's 5000 ms limit, so passing shows Stop did not wait for the
    // silent client to give up.
    EXPECT_LT(MsSince(T0), 3000);
    Silent.get();
    // The server must start and answer again after a stop that cut an idle connection.
    StartServer();
    EXPECT_EQ(HttpGet(Port, "/api/status").Status, 200);
}

TEST_F(ServerTest, ATakenPortIsReportedAsStartError) {
    // A port of its own, chosen ahead: the test takes it first.
    Port = FreeLoopbackPort();
    Srv = MakeServer(Port);
    {
        // The holder keeps the port bound only for this block; leaving the block frees it before
        // the second part of the test.
        TPortHolder Holder(Port);
        ASSERT_TRUE(Holder.Held());
        Srv->Start();
        // The bind failure is reported asynchronously, so the test polls for up to 5000 ms until
        // StartError is filled.
        ASSERT_TRUE(WaitUntil([&] { return !Srv->StartError().empty(); }, 5000));
        // A failed bind leaves the server Active but not Listening: Active follows the Start call,
        // Listening follows a bound socket.
        EXPECT_TRUE(Srv->Active());
        EXPECT_FALSE(Srv->Listening());
        const std::string Err = Srv->StartError();
        EXPECT_EQ(Err, "ESocketError: Address already in use");
        // The failure is also the newest log line, and it carries the same text as StartError.
        EXPECT_EQ(MaskTimes(Srv->LogLines().back()), "[T]  HTTP bind falhou: " + Err);
        Srv->Stop();
    }
    // Two servers of ours on one port: the second must fail, not share it.
    StartServer();
    auto Second = MakeServer(Port);
    Second->Start();
    ASSERT_TRUE(WaitUntil([&] { return !Second->StartError().empty(); }, 5000));
    EXPECT_EQ(Second->StartError(), "ESocketError: Address already in use");
    // A later start on a free port clears the error.
    Second->Stop();
    // Stopping Srv frees the port so Second can bind it on its next start.
    Srv->Stop();
    // A successful start must empty StartError, not keep the message from the failed attempt.
    StartServer(*Second);
    EXPECT_EQ(Second->StartError(), "");

    // Ports above the 16-bit range (70000) and below zero (-1) are refused with an exception when
    // the server is built, not later at Start.
    EXPECT_THROW(MakeServer(70000), std::invalid_argument);
    EXPECT_THROW(MakeServer(-1), std::invalid_argument);
}

// ---- UI log ring ------------------------------------------------------------------------

TEST_F(ServerTest, LogRingKeepsTheLast400Lines) {
    // 401 appends into a 400-line ring, so the oldest line, "linha 1", must be dropped.
    for (int I = 1; I <= 401; ++I)
        Srv->AppendLog("linha " + std::to_string(I));
    auto Lines = Srv->LogLines();
    ASSERT_EQ(Lines.size(), 400u);
    // A full regex is used here instead of MaskTimes so the stamp format itself is tested:
    // two-digit fields in brackets, then two spaces, then the text.
    EXPECT_TRUE(std::regex_match(Lines.front(), std::regex(R"(\[\d\d:\d\d:\d\d\]  linha 2)")))
        << Lines.front();
    EXPECT_EQ(MaskTimes(Lines.back()), "[T]  linha 401");
    // Further appends at capacity keep the ring at 400 lines instead of growing it.
    for (int I = 0; I < 50; ++I)
        Srv->AppendLog("mais");
    EXPECT_EQ(Srv->LogLines().size(), 400u);
}

TEST_F(ServerTest, EngineEventsBecomeLogLines) {
    // Status is the raw value that is cast to TStreamStatus; Line is the expected log line after
    // masking.
    struct TCase {
        int Status;
        std::string Line; // empty: no line
    } Cases[] = {
        {2, "[T]  Status: AO VIVO — servidor ok"},
        {3, "[T]  Status: ERRO — servidor ok"},
        {1, "[T]  Status: conectando — servidor ok"},
        {0, "[T]  Status: desconectado"},
        {4, ""},
    };
    // Each status must add exactly one line, or none for status 4; statuses 1 to 3 append the
    // message after a dash, and status 0 drops it.
    for (const auto& C : Cases) {
        size_t Before = Srv->LogLines().size();
        Srv->OnEngineStatus(static_cast<TStreamStatus>(C.Status), "servidor ok");
        auto Lines = Srv->LogLines();
        if (C.Line.empty()) {
            EXPECT_EQ(Lines.size(), Before) << C.Status;
        } else {
            ASSERT_EQ(Lines.size(), Before + 1) << C.Status;
            EXPECT_EQ(MaskTimes(Lines.back()), C.Line);
        }
    }
    // A plain engine log line is stored as it is, after the stamp.
    Srv->OnEngineLog("Transmissao parada.");
    EXPECT_EQ(MaskTimes(Srv->LogLines().back()), "[T]  Transmissao parada.");
}

TEST_F(ServerTest, AppendLogIsSafeFromManyThreads) {
    std::vector<std::thread> Threads;
    // Eight writers of 200 lines each (1600 in all) run while this thread builds the status
    // document 50 times, so appends and reads overlap.
    for (int T = 0; T < 8; ++T)
        Threads.emplace_back([&] {
            for (int I = 0; I < 200; ++I)
                Srv->AppendLog("x");
        });
    for (int I = 0; I < 50; ++I)
        Srv->StatusJson();
    for (auto& T : Threads)
        T.join();
    // 1600 appends must leave exactly the ring's capacity of 400.
    EXPECT_EQ(Srv->LogLines().size(), 400u);
}

// ---- Status document ------------------------------------------------------------------

TEST_F(ServerTest, StatusDocumentWithoutEngine) {
    // With no engine attached, the head and tail of the document are fixed and only the profile
    // fields in Middle change; fields keep a fixed order, so the whole document is compared as one
    // string.
    const std::string Idle = R"({"live":false,"connecting":false,"statusText":"idle","uptime":"00:00:00",)"
                             R"("bytes":0,"bytesText":"0 B","lastError":"",)";
    const std::string Tail = R"(,"userWantLive":false,"trackSwitch":false,"logTail":[],)"
                             R"("lastErrorCode":"","lastErrorArg":"","logEvents":[]})";
    struct TCase {
        std::string Host, FfmpegPath;
        int32_t Port;
        TServerType Type;
        std::string Middle;
    } Cases[] = {
        {"", "ffmpeg", 8000, stShoutcast2,
         R"("ffmpeg":"ffmpeg","listeners":null,"song":"","host":"","port":8000,"serverType":"Shoutcast2","serverUrl":"")"},
        {"  radio.example\t", "/usr/bin/ffmpeg", 8443, stIcecast2,
         R"("ffmpeg":"/usr/bin/ffmpeg","listeners":null,"song":"","host":"radio.example","port":8443,)"
         R"("serverType":"Icecast2","serverUrl":"http://radio.example:8443/")"},
        {"a\"b", "C:\\ff\\ffmpeg.exe", 1, stShoutcast1,
         R"("ffmpeg":"C:\\ff\\ffmpeg.exe","listeners":null,"song":"","host":"a\"b","port":1,)"
         R"("serverType":"Shoutcast1","serverUrl":"http://a\"b:1/")"},
    };
    // Each case rewrites the profile before the read, so StatusJson must reflect the current
    // profile. Host is trimmed of blanks and tabs in both "host" and serverUrl, an empty host
    // gives an empty serverUrl, and a quote is escaped in both fields.
    for (const auto& C : Cases) {
        Config.Update([&](TStreamProfile& P) {
            P.Host = C.Host;
            P.FfmpegPath = C.FfmpegPath;
            P.Port = C.Port;
            P.ServerType = C.Type;
        });
        const std::string Doc = Srv->StatusJson();
        EXPECT_EQ(Doc, Idle + C.Middle + Tail);
        // Besides matching the exact text, the document must parse as JSON, which checks the
        // escaping of quotes and backslashes.
        EXPECT_TRUE(nlohmann::json::accept(Doc)) << Doc;
    }

    // Without a profile.
    TRuviaHttpServer Bare(nullptr, nullptr, nullptr, nullptr, nullptr, Port);
    EXPECT_EQ(Bare.StatusJson(), Idle +
                                     R"("ffmpeg":"","listeners":null,"song":"","host":"","port":8000,)"
                                     R"("serverType":"","serverUrl":"")" +
                                     Tail);
}

// The engine's lines reach the operator's log when they are the station's
// events or faults; FFmpeg's banner and stream details do not. Beside each line
// of the tail, its message code (and argument) and whether it is a fault.
TEST_F(ServerTest, OperatorLogKeepsEventsAndFaultsWithTheirCodes) {
    // Shown tells whether the line enters logTail; Code, Arg and ArgCode are the expected fields
    // of its logEvents entry, and Error tells whether it counts as a fault.
    const struct {
        std::string Line;
        bool Shown;
        std::string Code, Arg, ArgCode;
        bool Error;
    } Cases[] = {
        {"ffmpeg version 6.1.1-3 Copyright (c) 2000-2023 the FFmpeg developers", false, "", "", "", false},
        {"  libavutil      58. 29.100 / 58. 29.100", false, "", "", "", false},
        {"Input #0, mp3, from '/music/a.mp3':", false, "", "", "", false},
        {"  Stream #0:0: Audio: mp3, 44100 Hz, stereo, fltp, 128 kb/s", false, "", "", "", false},
        {"Press [q] to stop, [?] for help", false, "", "", "", false},
        {"--- Inicio de transmissao ---", true, "onair.begin", "", "", false},
        {"Player: /music/a.mp3", true, "track.player", "/music/a.mp3", "", false},
        {"Faixa terminou \xE2\x80\x94 proxima musica...", true, "track.ended", "", "", false},
        {"ERRO: Informe o host do servidor.", true, "error.any", "Informe o host do servidor.",
         "start.noHost", true},
        {"tcp://127.0.0.1:9: Connection refused", true, "", "", "", true},
    };
    // All lines go in before one document is read, so logTail must list the shown lines in the
    // order they arrived.
    for (const auto& C : Cases)
        Srv->OnEngineLog(C.Line);
    const auto Doc = nlohmann::json::parse(Srv->StatusJson());
    std::vector<std::string> Want;
    for (const auto& C : Cases)
        if (C.Shown) Want.push_back("[T]  " + C.Line);
    std::vector<std::string> Got;
    for (const auto& L : Doc["logTail"])
        Got.push_back(MaskTimes(L));
    EXPECT_EQ(Got, Want);
    // logEvents runs parallel to logTail, with one entry per shown line at the same index.
    ASSERT_EQ(Doc["logEvents"].size(), Want.size());
    size_t I = 0;
    for (const auto& C : Cases) {
        if (!C.Shown) continue;
        // The "ERRO:" line gets the code error.any, the rest of its text as arg, and its own
        // argCode; the refused-connection line has no code but still counts as a fault.
        const auto& E = Doc["logEvents"][I++];
        EXPECT_EQ(E["code"], C.Code) << C.Line;
        EXPECT_EQ(E["arg"], C.Arg) << C.Line;
        EXPECT_EQ(E["argCode"], C.ArgCode) << C.Line;
        EXPECT_EQ(E["error"], C.Error) << C.Line;
    }
}

TEST_F(ServerTest, StatusDocumentShowsTheLast40LogLines) {
    for (int I = 1; I <= 5; ++I)
        Srv->AppendLog("l" + std::to_string(I) + (I == 5 ? " \"q\"\t" : ""));
    auto Doc = nlohmann::json::parse(Srv->StatusJson());
    ASSERT_EQ(Doc["logTail"].size(), 5u);
    EXPECT_EQ(MaskTimes(Doc["logTail"][0]), "[T]  l1");
    EXPECT_EQ(MaskTimes(Doc["logTail"][4]), "[T]  l5 \"q\"\t");

    for (int I = 6; I <= 400; ++I)
        Srv->AppendLog("l" + std::to_string(I));
    Doc = nlohmann::json::parse(Srv->StatusJson());
    ASSERT_EQ(Doc["logTail"].size(), 40u);
    EXPECT_EQ(MaskTimes(Doc["logTail"][0]), "[T]  l361");
    EXPECT_EQ(MaskTimes(Doc["logTail"][39]), "[T]  l400");

    // The same document over HTTP, with its content type.
    StartServer();
    THttpReply R = HttpGet(Port, "/api/status");
    EXPECT_EQ(R.Header("content-type"), "application/json; charset=utf-8");
    auto Over = nlohmann::json::parse(R.Body);
    EXPECT_EQ(MaskTimes(Over["logTail"][39]),
              "[T]  UI web em http://127.0.0.1:" + std::to_string(Port) + "/");
    std::vector<std::string> Keys;
    for (auto It = Over.begin(); It != Over.end(); ++It)
        Keys.push_back(It.key());
    // Those of the program's messages (codes beside the texts) come last.
    EXPECT_EQ(Keys.size(), 20u);
    EXPECT_LT(R.Body.find("\"logTail\":"), R.Body.find("\"lastErrorCode\":"));
    // The body must begin with the live field at offset 0, with nothing before it.
    EXPECT_EQ(R.Body.find("{\"live\":"), 0u);
}

// ---- Dialog hand-off ----------------------------------------------------------------------

TEST_F(ServerTest, DialogsRunOnTheUIThreadWhileTheRequestWaits) {
    std::thread::id RanOn;
    // The handler records the thread it ran on, so the test can compare it with the UI loop's
    // thread rather than the HTTP worker.
    Srv->SetOnPickFiles([&] {
        RanOn = std::this_thread::get_id();
        return std::string(R"({"ok":true,"cancelled":false,"paths":["/m/a.mp3"]})");
    });
    // These test routes call RunPickFiles and RunPickFolder from the request thread; the argument
    // is the answer given if the job is never run.
    Srv->AddRoute({"/api/test/pick-files", "POST", CJsonUtf8,
                   [&](const TWebRequest&, TWebResponse& R) { R.Body = Srv->RunPickFiles("fallback"); }});
    Srv->AddRoute({"/api/test/pick-folder", "POST", CJsonUtf8, [&](const TWebRequest&, TWebResponse& R) {
                       R.Body = "[" + Srv->RunPickFolder("fallback") + "]";
                   }});
    StartServer();
    // Ui supplies the running main loop, and its Id is the thread the dialog handler must report.
    TUiLoop Ui;

    THttpReply R = HttpRequest(Port, "POST", "/api/test/pick-files");
    EXPECT_EQ(R.Body, R"({"ok":true,"cancelled":false,"paths":["/m/a.mp3"]})");
    EXPECT_EQ(RanOn, Ui.Id());

    // Without the host's dialogs: the cancelled answer, and an empty folder.
    Srv->SetOnPickFiles(nullptr);
    EXPECT_EQ(HttpRequest(Port, "POST", "/api/test/pick-files").Body,
              R"({"ok":false,"cancelled":true,"paths":[]})");
    EXPECT_EQ(HttpRequest(Port, "POST", "/api/test/pick-folder").Body, "[]");

    // Several at once take turns, each getting its own answer.
    int Counter = 0;
    // Counter changes only inside the handler, so six distinct bodies show that the six calls took
    // turns and each request got its own answer back.
    Srv->SetOnPickFolder([&] { return "/pasta/" + std::to_string(++Counter); });
    std::vector<std::future<THttpReply>> Calls;
    for (int I = 0; I < 6; ++I)
        Calls.push_back(std::async(std::launch::async,
                                   [&] { return HttpRequest(Port, "POST", "/api/test/pick-folder"); }));
    std::set<std::string> Answers;
    for (auto& C : Calls)
        Answers.insert(C.get().Body);
    EXPECT_EQ(Answers.size(), 6u);
}

TEST_F(ServerTest, StoppingReleasesARequestWaitingForTheUIThread) {
    std::atomic<bool> Called{false};
    // Called records whether the handler ever ran.
    Srv->SetOnPickFolder([&] {
        Called = true;
        return std::string("/never");
    });
    Srv->AddRoute({"/api/test/pick-folder", "POST", CJsonUtf8, [&](const TWebRequest&, TWebResponse& R) {
                       R.Body = "[" + Srv->RunPickFolder("fallback") + "]";
                   }});
    StartServer();
    // No main loop runs: the UI thread has gone (as at shutdown).
    auto Call =
        std::async(std::launch::async, [&] { return HttpRequest(Port, "POST", "/api/test/pick-folder"); });
    // With no main loop running, the request cannot be answered, so it must still be pending after
    // 300 ms.
    EXPECT_EQ(Call.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    auto T0 = std::chrono::steady_clock::now();
    // Stop must release the waiting request within 2000 ms instead of waiting for the UI thread.
    Srv->Stop();
    EXPECT_LT(MsSince(T0), 2000);
    // The released request answers with the fallback argument inside the brackets.
    EXPECT_EQ(Call.get().Body, "[fallback]");
    // The server is destroyed before any loop runs; a loop started afterwards must not run the
    // queued pick, which Called staying false after 100 ms shows.
    Srv.reset();
    // The queued work is dropped even when a main loop runs later.
    TUiLoop Ui;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(Called);
}
