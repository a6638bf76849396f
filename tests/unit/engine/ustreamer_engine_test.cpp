// The engine without a server: FFmpeg message classification, credential
// redaction, the log file, status texts, events and the start checks.
#include "base/ustrutil.h"
#include "engine/uredact.h"
#include "engine/ustreamer.h"
#include "platform/upaths.h"
#include "support/enginewatch.h"
#include "support/tempdir.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace {

const char* const Secret = "S3gr3d0-Fonte";

class Engine : public ::testing::Test {
  protected:
    void SetUp() override {
        SetDataFolder(Dir.Path());
        Config.Update([](TStreamProfile& P) {
            P.Host = "127.0.0.1";
            P.Password = Secret;
            P.AudioSource = "test";
        });
        E = std::make_unique<TStreamEngine>(Config);
        Rec.Attach(*E);
    }
    std::string LogFileText() { return ReadFileText(Dir.File("ridizidaze-log.txt")); }

    TTempDir Dir;
    TStreamConfig Config;
    TEngineRecorder Rec; // outlives the engine, whose destruction may still report
    std::unique_ptr<TStreamEngine> E;
};

} // namespace

TEST(Redaction, AddressPasswordsBecomeStars) {
    const std::pair<std::string, std::string> Cases[] = {
        {"Output #0, mp3, to 'icecast://source:hunter2@127.0.0.1:8000/live':",
         "Output #0, mp3, to 'icecast://source:***@127.0.0.1:8000/live':"},
        {"icecast://source:p%40ss@h:1/m: Server returned 401 Unauthorized (authorization failed)",
         "icecast://source:***@h:1/m: Server returned 401 Unauthorized (authorization failed)"},
        // an '@' left in the password cannot leave a piece of it behind
        {"to icecast://u:a@b@h:1/m", "to icecast://u:***@h:1/m"},
        {"icecast://:pw@h:1/ and http://x:y@z/", "icecast://:***@h:1/ and http://x:***@z/"},
        // no password part: nothing to hide
        {"tcp://127.0.0.1:8000 failed", "tcp://127.0.0.1:8000 failed"},
        {"http://user@host/", "http://user@host/"},
        {"Connection to tcp://127.0.0.1:18999 failed: Connection refused",
         "Connection to tcp://127.0.0.1:18999 failed: Connection refused"},
        {"mail a@b: ok", "mail a@b: ok"},
        {"", ""},
    };
    for (const auto& [In, Out] : Cases)
        EXPECT_EQ(RedactCredentials(In), Out) << In;

    // the password itself, wherever it appears, also percent-encoded
    EXPECT_EQ(RedactCredentials("senha p@ss w e p%40ss%20w", {"p@ss w", "p%40ss%20w"}), "senha *** e ***");
    EXPECT_EQ(RedactCredentials(" pw  e pw", {" pw ", "pw"}), "*** e ***");
    EXPECT_EQ(RedactCredentials("linha", {"", "*"}), "linha");
}

TEST_F(Engine, FlushLineRules) {
    struct TCase {
        std::string Line;
        TStreamStatus Before;
        TStreamStatus After;
        std::string Detail;    // the status detail raised (empty: no status event)
        std::string LastError; // LastError afterwards ("-" : unchanged)
    } Cases[] = {
        {"size=  100kB time=00:00:05.00 bitrate= 160.0kbits/s speed=1x", ssConnecting, ssLive,
         "Ao vivo — enviando audio", "-"},
        {"size=  100kB time=00:00:05.00 bitrate= 160.0kbits/s speed=1x", ssIdle, ssLive,
         "Ao vivo — enviando audio", "-"},
        // progress does not hide an error or a stop
        {"size=  100kB time=00:00:05.00 bitrate= 160.0kbits/s speed=1x", ssError, ssError, "", "-"},
        {"size=  100kB time=00:00:05.00 bitrate= 160.0kbits/s speed=1x", ssStopping, ssStopping, "", "-"},
        {"Output #0, mp3, to 'pipe:1':", ssError, ssLive, "Transmitindo", "-"},
        {"Press [q] to stop, [?] for help", ssConnecting, ssLive, "Transmitindo", "-"},
        {"[icecast @ 0x1] HTTP/1.0 200 OK", ssConnecting, ssLive, "Transmitindo", "-"},
        {"[icecast @ 0x1] HTTP/1.0 404", ssConnecting, ssConnecting, "", "-"},
        {"Stream mapping:", ssConnecting, ssConnecting, "", "-"},
        {"[http @ 0x5] HTTP error 401 Authentication Required", ssLive, ssLive, "",
         "[http @ 0x5] HTTP error 401 Authentication Required"},
        {"  pa_simple_new failed: Connection refused  ", ssLive, ssLive, "",
         "pa_simple_new failed: Connection refused"},
        {"Unable to open resource", ssLive, ssLive, "", "Unable to open resource"},
        {"bad: Invalid Password", ssLive, ssLive, "", "bad: Invalid Password"},
        {"x: I/O error", ssLive, ssLive, "", "x: I/O error"},
        {"Cannot open audio device", ssLive, ssLive, "", "Cannot open audio device"},
        {"[dshow] Could not find output pin from audio capture device.", ssLive, ssLive, "",
         "Microfone bloqueado ou em uso. Confira no pavucontrol (aba Gravacao) se o dispositivo esta livre e "
         "nao "
         "silenciado. Ou use \"Tom de teste\" na aba Audio."},
        {"Error opening input: Access denied", ssLive, ssLive, "",
         "O sistema negou o microfone. Confira se seu usuario pode usar o audio (PulseAudio rodando na sua "
         "sessao) e "
         "se a entrada nao esta silenciada no pavucontrol."},
        {"open failed 0x80070005", ssLive, ssLive, "",
         "O sistema negou o microfone. Confira se seu usuario pode usar o audio (PulseAudio rodando na sua "
         "sessao) e "
         "se a entrada nao esta silenciada no pavucontrol."},
        // an error line that also names the output: both rules apply
        {"Error writing Output #0", ssConnecting, ssLive, "Transmitindo", "Error writing Output #0"},
        {"   ", ssLive, ssLive, "", "-"},
    };
    TErrReaderThread Reader(*E, nullptr);
    for (const TCase& C : Cases) {
        E->SetStatus(C.Before, "antes");
        E->SetLastError("previous");
        Rec.Clear();
        Reader.FlushLine(C.Line);
        EXPECT_EQ(E->Status(), C.After) << C.Line;
        std::lock_guard<std::mutex> L(Rec.Lock);
        if (C.Detail.empty()) {
            EXPECT_TRUE(Rec.Statuses.empty()) << C.Line;
        } else {
            ASSERT_EQ(Rec.Statuses.size(), 1u) << C.Line;
            EXPECT_EQ(Rec.Statuses[0].second, C.Detail);
        }
        EXPECT_EQ(E->LastError(), C.LastError == "-" ? "previous" : C.LastError) << C.Line;
    }
}

TEST_F(Engine, ProgressLinesReachTheUiAtMostEvery15Seconds) {
    TErrReaderThread Reader(*E, nullptr);
    const std::string P1 = "size= 1kB time=00:00:01.00 bitrate= 128.0kbits/s speed=1x";
    const std::string P2 = "size= 2kB time=00:00:02.00 bitrate= 128.0kbits/s speed=1x";
    Reader.FlushLine(P1);
    Reader.FlushLine(P2);
    {
        std::lock_guard<std::mutex> L(Rec.Lock);
        EXPECT_EQ(Rec.UiLog, std::vector<std::string>{P1});
    }
    // both are in the file
    const std::string File = LogFileText();
    EXPECT_NE(File.find(P1), std::string::npos);
    EXPECT_NE(File.find(P2), std::string::npos);
    // once 15 s have passed the next one goes to the UI again
    E->SetLastProgressLog(E->LastProgressLog() - 15001);
    Reader.FlushLine(P2);
    std::lock_guard<std::mutex> L(Rec.Lock);
    EXPECT_EQ(Rec.UiLog.size(), 2u);
}

TEST_F(Engine, PasswordNeverReachesTheLogs) {
    TErrReaderThread Reader(*E, nullptr);
    const std::string Url = "icecast://source:" + std::string(Secret) + "@127.0.0.1:8000/live";
    Reader.FlushLine("Output #0, mp3, to '" + Url + "':");
    Reader.FlushLine(Url + ": Server returned 401 Unauthorized (authorization failed)");
    E->Log(std::string("eco da senha ") + Secret, true);
    E->SetStatus(ssError, std::string("detalhe ") + Secret);
    E->SetLastError(Url + " failed");

    EXPECT_EQ(E->LastError(), "icecast://source:***@127.0.0.1:8000/live failed");
    const std::string Everything = Rec.AllText() + LogFileText() + E->LastError();
    EXPECT_EQ(Everything.find(Secret), std::string::npos) << Everything;
    EXPECT_NE(Everything.find("Output #0, mp3, to 'icecast://source:***@127.0.0.1:8000/live':"),
              std::string::npos);
    EXPECT_NE(Everything.find("eco da senha ***"), std::string::npos);
}

TEST_F(Engine, LogFileLinesAreWholeAndStamped) {
    E->Log("so no arquivo", false);
    {
        std::lock_guard<std::mutex> L(Rec.Lock);
        EXPECT_TRUE(Rec.UiLog.empty()) << "ToUI false raises no event";
    }
    // several writers at once: every line arrives whole
    std::vector<std::thread> Writers;
    for (int T = 0; T < 4; ++T)
        Writers.emplace_back([this, T] {
            for (int I = 0; I < 200; ++I)
                E->Log("escritor " + std::to_string(T) + " linha " + std::to_string(I) + " " +
                           std::string(200, 'x'),
                       false);
        });
    for (auto& W : Writers)
        W.join();

    std::istringstream In(LogFileText());
    std::string Line;
    int Count = 0;
    const std::regex Shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  (so no arquivo|escritor \d linha \d+ x{200}))");
    while (std::getline(In, Line)) {
        ASSERT_FALSE(Line.empty());
        EXPECT_EQ(Line.back(), '\r') << "lines end in CR LF";
        Line.pop_back();
        EXPECT_TRUE(std::regex_match(Line, Shape)) << Line;
        ++Count;
    }
    EXPECT_EQ(Count, 801);
    // the log is appended to, never truncated
    TStreamEngine Second(Config);
    Second.Log("outra instancia", false);
    EXPECT_EQ(LogFileText().find("so no arquivo"), 21u);
    EXPECT_EQ(E->LogFile(), Dir.File("ridizidaze-log.txt"));
}

TEST_F(Engine, StartChecksHostThenPassword) {
    struct TCase {
        std::string Host, Password, Error;
    } Cases[] = {
        {"", "", "Informe o host do servidor."},
        {"  ", "pw", "Informe o host do servidor."},
        {"h", " ", "Informe a senha do encoder/source."},
    };
    for (const TCase& C : Cases) {
        Config.Update([&](TStreamProfile& P) {
            P.Host = C.Host;
            P.Password = C.Password;
        });
        E->SetUserWantLive(false);
        EXPECT_FALSE(E->Start());
        EXPECT_EQ(E->LastError(), C.Error);
        EXPECT_EQ(E->Status(), ssError);
        EXPECT_TRUE(E->UserWantLive()) << "the wish stays, so that the host retries";
        EXPECT_FALSE(E->IsRunning());
    }
    // Stop from an error: off air and idle
    Rec.Clear();
    E->Stop();
    EXPECT_EQ(E->Status(), ssIdle);
    EXPECT_FALSE(E->UserWantLive());
    std::lock_guard<std::mutex> L(Rec.Lock);
    ASSERT_EQ(Rec.Statuses.size(), 2u);
    EXPECT_EQ(Rec.Statuses[1], std::make_pair(ssIdle, std::string("Desconectado")));
}

TEST_F(Engine, FFmpegThatCannotStartIsReported) {
    for (TServerType Type : {stIcecast2, stShoutcast1}) {
        Config.Update([&](TStreamProfile& P) {
            P.ServerType = Type;
            P.FfmpegPath = "ffmpeg-que-nao-existe"; // a bare name: found (or not) only at start
        });
        Rec.Clear();
        EXPECT_FALSE(E->Start());
        EXPECT_EQ(E->LastError().rfind("Falha ao iniciar FFmpeg: ", 0), 0u) << E->LastError();
        EXPECT_GT(E->LastError().size(), std::string("Falha ao iniciar FFmpeg: ").size());
        EXPECT_TRUE(Rec.Logged("ERRO: " + E->LastError()));
        EXPECT_EQ(Rec.LastStatus(), std::make_pair(ssError, E->LastError()));
        EXPECT_FALSE(E->IsRunning());
    }
}

TEST_F(Engine, StopWhenIdleChangesNothing) {
    E->SetUserWantLive(true);
    E->SetReconnectCount(3);
    E->Stop();
    EXPECT_FALSE(E->UserWantLive());
    EXPECT_EQ(E->ReconnectCount(), 0);
    EXPECT_EQ(Rec.AllText(), "");
    EXPECT_EQ(E->UptimeText(), "00:00:00");
    EXPECT_EQ(E->BytesSentText(), "0 B");
    EXPECT_EQ(E->TrackElapsedSec(), 0);
}

TEST_F(Engine, RepeatedStatusIsRaisedOnce) {
    TErrReaderThread Reader(*E, nullptr);
    E->SetStatus(ssConnecting, "Conectando...");
    for (int I = 0; I < 10; ++I)
        Reader.FlushLine("size= " + std::to_string(I) + "kB time=00:00:0" + std::to_string(I) +
                         ".00 bitrate= 128.0kbits/s speed=1x");
    E->SetStatus(ssLive, "Ao vivo (5.0 KB)");
    E->SetStatus(ssLive, "Ao vivo — enviando audio");
    E->SetStatus(ssLive, "Ao vivo — enviando audio");
    E->SetStatus(ssError, "falhou");
    E->SetStatus(ssError, "falhou");
    EXPECT_EQ(E->Status(), ssError);
    std::lock_guard<std::mutex> L(Rec.Lock);
    const std::vector<std::pair<TStreamStatus, std::string>> Expected = {{ssConnecting, "Conectando..."},
                                                                         {ssLive, "Ao vivo — enviando audio"},
                                                                         {ssLive, "Ao vivo (5.0 KB)"},
                                                                         {ssLive, "Ao vivo — enviando audio"},
                                                                         {ssError, "falhou"}};
    EXPECT_EQ(Rec.Statuses, Expected);
}

TEST(StatusTexts, BytesAndUptime) {
    const std::pair<int64_t, const char*> Bytes[] = {
        {0, "0 B"},           {1023, "1023 B"},    {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048575, "1024.0 KB"},
        {1048576, "1.00 MB"}, {5767168, "5.50 MB"}};
    for (const auto& [N, Text] : Bytes)
        EXPECT_EQ(FormatBytesText(N), Text) << N;
    const std::pair<int64_t, const char*> Times[] = {
        {0, "00:00:00"}, {3725, "01:02:05"}, {59, "00:00:59"}, {360000, "100:00:00"}, {-5, "00:00:00"}};
    for (const auto& [S, Text] : Times)
        EXPECT_EQ(FormatUptime(S), Text) << S;
}

TEST_F(Engine, AutoReconnectIsClaimedOncePerWindow) {
    const uint64_t Now = 1'000'000;
    std::atomic<int> Winners{0};
    std::vector<std::thread> Threads;
    for (int I = 0; I < 8; ++I)
        Threads.emplace_back([&] {
            if (E->ClaimAutoReconnect(Now, 8000)) ++Winners;
        });
    for (auto& T : Threads)
        T.join();
    EXPECT_EQ(Winners.load(), 1);
    EXPECT_EQ(E->LastAutoReconnect(), Now);
    EXPECT_FALSE(E->ClaimAutoReconnect(Now + 7999, 8000));
    EXPECT_TRUE(E->ClaimAutoReconnect(Now + 8000, 8000));
}

TEST(EngineEvents, ClearingWaitsForCallsUnderWay) {
    TStreamLogEvent Ev;
    std::atomic<bool> Entered{false}, Release{false}, Finished{false};
    Ev = [&](TStreamEngine*, const std::string&) {
        Entered = true;
        while (!Release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Finished = true;
    };
    std::thread Caller([&] { Ev.Call(nullptr, "x"); });
    while (!Entered)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<bool> Cleared{false};
    std::thread Clearer([&] {
        Ev = nullptr;
        Cleared = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(Cleared) << "the receiver must not go away while its handler runs";
    Release = true;
    Clearer.join();
    Caller.join();
    EXPECT_TRUE(Finished);
    EXPECT_FALSE(static_cast<bool>(Ev));
    Ev.Call(nullptr, "ninguem escuta"); // no handler: nothing happens

    // a handler may replace itself on its own thread
    TPlayerAdvanceEvent Adv;
    EXPECT_FALSE(Adv.Call(false, nullptr));
    Adv = [&](TStreamEngine*) {
        Adv = nullptr;
        return true;
    };
    EXPECT_TRUE(Adv.Call(false, nullptr));
    EXPECT_FALSE(Adv.Call(false, nullptr));
}
