// The real program keeps the station on air unattended: the automatic start
// at boot with its attempts and its giving up, the reconnection after the
// server went away (or none, when the profile says so), and an encoder that
// is killed. A real icecast2 on loopback, the program headless on a fresh
// data folder.
#include "platform/uclock.h"
#include "support/fakeserver.h"
#include "support/http.h"
#include "support/icecast.h"
#include "support/procs.h"
#include "support/program.h"
#include "support/tempdir.h"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

namespace {

const char* const CPassword = "Sup3rvisao-secreta";

int CountOf(const std::string& Text, const std::string& Needle) {
    int N = 0;
    for (size_t P = Text.find(Needle); P != std::string::npos; P = Text.find(Needle, P + 1))
        ++N;
    return N;
}

class Supervision : public ::testing::Test {
  protected:
    void WriteProfile(int ServerPort, const std::string& Password, bool Reconnect) {
        WriteFileText(
            Data.File("ridizidaze.ini"),
            "[Server]\r\nType=Icecast2\r\nHost=127.0.0.1\r\nPort=" + std::to_string(ServerPort) +
                "\r\nUsername=source\r\nPassword=" + Password +
                "\r\nMount=/radio.mp3\r\n[Audio]\r\nTestTone=1\r\nBitrate=64\r\nSampleRate=44100\r\n"
                "Channels=2\r\n[App]\r\nAudioSource=test\r\nAutoStartStream=1\r\nReconnect=" +
                (Reconnect ? "1" : "0") + "\r\n");
    }
    void StartProgram() {
        ControlPort = FreeLoopbackPort(11);
        Program = std::make_unique<TProgram>(RIDIZIDAZE_BINARY,
                                             std::vector<std::string>{"--headless", "--data-dir", Data.Path(),
                                                                      "--port", std::to_string(ControlPort)});
    }
    void TearDown() override {
        if (Program) {
            Program->Signal(SIGTERM);
            EXPECT_TRUE(Program->WaitExit(10000).has_value());
        }
        // The password is in no log.
        EXPECT_EQ(BootLog().find(CPassword), std::string::npos);
        EXPECT_EQ(ReadFileText(Data.File("ridizidaze-log.txt")).find(CPassword), std::string::npos);
    }
    std::string BootLog() const { return ReadFileText(Data.File("ridizidaze-boot.log")); }
    bool WaitLog(const std::string& Needle, int Count, int TimeoutMs) {
        return WaitUntil([&] { return CountOf(BootLog(), Needle) >= Count; }, TimeoutMs);
    }

    TTempDir Data;
    int ControlPort = 0; // the first of the program's ports
    std::unique_ptr<TProgram> Program;
};

} // namespace

TEST_F(Supervision, AutomaticStartWithoutPasswordAsksFiveTimesThenStops) {
    WriteProfile(FreeLoopbackPort(), "", true);
    StartProgram();
    const std::string Line = "AutoStartStream: host/senha vazios — salve a aba Servidor";
    ASSERT_TRUE(WaitLog(Line, 5, 40000)) << BootLog();
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_EQ(CountOf(BootLog(), Line), 5) << BootLog();
    EXPECT_EQ(CountOf(BootLog(), "AutoStartStream: tentativa"), 0);
}

TEST_F(Supervision, AutomaticStartThatKeepsFailingGivesUpAfterEightAttempts) {
    WriteProfile(FreeLoopbackPort(), CPassword, true);
    StartProgram();
    ASSERT_TRUE(WaitLog("AutoStartStream: desistindo apos 8 tentativas", 1, 70000)) << BootLog();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const std::string Log = BootLog();
    EXPECT_EQ(CountOf(Log, "AutoStartStream: falhou — Falha ao conectar em 127.0.0.1:"), 8) << Log;
    EXPECT_EQ(CountOf(Log, "AutoStartStream: tentativa 8 — 127.0.0.1:"), 1) << Log;
    EXPECT_EQ(CountOf(Log, "AutoStartStream: tentativa 9"), 0) << Log;
    EXPECT_EQ(CountOf(Log, "StreamTick: reconectando"), 0)
        << "a station that never went on air is not reconnected";
}

TEST_F(Supervision, ReconnectBringsTheStationBackAfterTheServerRestartsAndItsAbsenceLeavesItDown) {
    for (bool Reconnect : {true, false}) {
        SCOPED_TRACE(Reconnect ? "Reconnect on" : "Reconnect off");
        auto Server = std::make_unique<TIcecastServer>(TIcecastOptions{CPassword, "admin-pw", false, 0});
        const int Port = Server->Port();
        WriteProfile(Port, CPassword, Reconnect);
        StartProgram();
        ASSERT_TRUE(Server->WaitForMount("/radio.mp3", 20000)) << BootLog();
        ASSERT_TRUE(WaitLog("AutoStartStream: Start OK", 1, 5000)) << BootLog();
        const uint64_t OnAirAt = TickMs();

        Server.reset();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        Server = std::make_unique<TIcecastServer>(TIcecastOptions{CPassword, "admin-pw", false, Port});
        EXPECT_EQ(Server->WaitForMount("/radio.mp3", Reconnect ? 10000 : 12000), Reconnect) << BootLog();
        if (Reconnect) {
            EXPECT_TRUE(WaitLog("StreamTick: reconectando (status=3)", 1, 1000)) << BootLog();
            // The uptime counts from the connection after the drop, not from the first one.
            const auto Status = nlohmann::json::parse(HttpGet(ControlPort, "/api/status").Body);
            const std::string Uptime = Status.value("uptime", "");
            int H = 0, M = 0, S = 0;
            ASSERT_EQ(std::sscanf(Uptime.c_str(), "%d:%d:%d", &H, &M, &S), 3) << Uptime;
            EXPECT_LE(H * 3600 + M * 60 + S, static_cast<int>((TickMs() - OnAirAt) / 1000) - 1) << Uptime;
        }
        Program->Signal(SIGTERM);
        ASSERT_TRUE(Program->WaitExit(10000).has_value());
        Program.reset();
    }
}

TEST_F(Supervision, AKilledEncoderIsFollowedByTheStationBackOnAir) {
    TIcecastServer Server(TIcecastOptions{CPassword, "admin-pw", false, 0});
    WriteProfile(Server.Port(), CPassword, true);
    StartProgram();
    ASSERT_TRUE(Server.WaitForMount("/radio.mp3", 20000)) << BootLog();
    std::vector<pid_t> Encoders = ChildrenRunning(Program->Pid(), "ffmpeg");
    ASSERT_EQ(Encoders.size(), 1u);
    ::kill(Encoders[0], SIGKILL);
    // The station goes down at once (the server lets the mount go) ...
    EXPECT_TRUE(WaitUntil([&] { return !Server.MountLive("/radio.mp3"); }, 5000));
    // ... and the supervision puts it back on air with a new encoder.
    ASSERT_TRUE(Server.WaitForMount("/radio.mp3", 10000)) << BootLog();
    Encoders = ChildrenRunning(Program->Pid(), "ffmpeg");
    EXPECT_EQ(Encoders.size(), 1u);
}

TEST_F(Supervision, StopAndQuitCutShortAnAutomaticStartThatWaitsForASilentServer) {
    // A server that takes the connection and never answers the source
    // request: the automatic start (on the program's main thread) would wait
    // for the handshake for seconds.
    TFakeServer Silent({{TFakeStep::Line(), TFakeStep::Quiet(60000)}});
    WriteProfile(Silent.Port(), CPassword, true);
    StartProgram();
    ASSERT_TRUE(WaitUntil([&] { return Silent.Connections() >= 1; }, 30000)) << BootLog();

    // The operator's stop answers at once...
    uint64_t T0 = TickMs();
    const THttpReply R = HttpRequest(ControlPort, "POST", "/api/stop", "");
    EXPECT_EQ(R.Status, 200) << R.Body;
    EXPECT_LT(TickMs() - T0, CAtOnceMs);
    EXPECT_TRUE(WaitLog("AutoStartStream: falhou", 1, 2000)) << BootLog();

    // ... and so does a quit while the automatic start's next attempt waits.
    ASSERT_TRUE(WaitUntil([&] { return Silent.Connections() >= 2; }, 30000)) << BootLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    T0 = TickMs();
    Program->Signal(SIGTERM);
    const auto Rc = Program->WaitExit(2000);
    ASSERT_TRUE(Rc.has_value()) << "still running 2 s after SIGTERM\n" << BootLog();
    std::cout << "quit during the start took " << TickMs() - T0 << " ms\n";
    EXPECT_EQ(*Rc, 0);
    Program.reset();
    EXPECT_NE(BootLog().find("Form.Destroy"), std::string::npos) << BootLog();
}
