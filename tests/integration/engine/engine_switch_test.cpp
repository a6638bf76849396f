// Track changes on air against a real icecast2 (its Icecast mount and its
// SHOUTcast source port): a listener that connects when the station goes on
// air hears a playlist of tone tracks in order over one connection, without
// holes and in step with the wall clock; missing and undecodable files; an
// encoder that dies; a stop that cuts a hanging start short.
#include "onair_support.h"

#include "base/ustrutil.h"
#include "support/fakeserver.h"
#include "support/icecast.h"
#include "support/listener.h"
#include "support/procs.h"
#include "support/streamlistener.h"
#include "support/tempdir.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace {

using TClock = std::chrono::steady_clock;

void MakeTone(const std::string& Path, int Hz, double Seconds) {
    const int Rc =
        RunToEnd("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                            "sine=frequency=" + std::to_string(Hz) + ":sample_rate=44100", "-t",
                            std::to_string(Seconds), "-c:a", "libmp3lame", "-b:a", "64k", "-y", Path});
    ASSERT_EQ(Rc, 0) << Path;
}

class Switch : public TOnAirTest {
  protected:
    void SetUp() override {
        TOnAirTest::SetUp();
        Engine->SetMixerEnabled(false);
        Config.Update([](TStreamProfile& P) {
            P.AudioSource = "player";
            P.FadeSec = 0;
        });
    }
    void TearDown() override {
        StopHost();
        TOnAirTest::TearDown();
    }
    // The playlist and the host's part: advance (skipping missing files, as
    // the host does) and the automation tick that completes track changes.
    void Playlist(std::vector<std::string> Files, double Dur) {
        FFiles = std::move(Files);
        FIndex = 0;
        FDur = Dur;
        Engine->OnGetPlayerFile = [this](TStreamEngine*) { return FFiles[FIndex]; };
        Engine->OnPlayerAdvance = [this](TStreamEngine*) {
            while (FIndex + 1 < FFiles.size()) {
                ++FIndex;
                if (FileExists(FFiles[FIndex])) return true;
                Engine->Log("Player advance: arquivo ausente, pulando: " + FFiles[FIndex], true);
            }
            return false;
        };
        Engine->SetCurrentTrackDur(Dur);
        Engine->OnTrackOnAir = [this](TStreamEngine*) { ++OnAirEvents; };
        FHost = std::jthread([this](std::stop_token Stop) {
            while (!Stop.stop_requested()) {
                if (Engine->UserWantLive() && Engine->NeedPlayerRestart()) {
                    Engine->SetCurrentTrackDur(FDur);
                    if (Engine->SwitchPlayerTrack()) {
                        ++Switches;
                        // Armed: the call came back while the old track still plays.
                        if (Engine->SwitchArmed()) {
                            ++ArmedReturns;
                            if (AfterArmed) AfterArmed();
                        }
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    // The profile publishes to the server's Icecast mount /radio.mp3.
    void OnIcecastMount(const TIcecastServer& Server) {
        Config.Update([&](TStreamProfile& P) {
            P.ServerType = stIcecast2;
            P.Port = Server.Port();
            P.Mount = "/radio.mp3";
        });
    }
    // Goes on air on /radio.mp3; Listener hears the station until it ends.
    void ListenToTheEnd(const TIcecastServer& Server, std::unique_ptr<TStreamListener>& Listener) {
        ASSERT_TRUE(Engine->Start()) << Engine->LastError();
        ASSERT_TRUE(Server.WaitForMount("/radio.mp3", 5000));
        Listener = std::make_unique<TStreamListener>(Server.Port(), "/radio.mp3");
        ASSERT_TRUE(WaitUntil([&] { return Listener->Ended(); }, 30000)) << Rec.AllText();
        StopHost();
        Listener->Join();
    }
    void StopHost() {
        FHost.request_stop();
        if (FHost.joinable()) FHost.join();
    }
    int Count(const std::string& Text) {
        std::lock_guard<std::mutex> L(Rec.Lock);
        return static_cast<int>(std::count(Rec.UiLog.begin(), Rec.UiLog.end(), Text));
    }
    // What the listener heard: the tones in order, consecutive repeats folded.
    std::vector<int> Heard(const TStreamListener& L) {
        const std::string File = Data.File("heard.mp3");
        WriteFileText(File, L.Bytes);
        const std::vector<int16_t> S = RecordListener(File, 60);
        return ToneOrder(ToneRuns(S, 16000, {300, 400, 500, 700, 800, 900, 1100}, 0.05, &MaxSilentMs));
    }

    std::vector<std::string> FFiles;
    std::atomic<size_t> FIndex{0};
    double FDur = 0;
    std::atomic<int> Switches{0};
    std::atomic<int> ArmedReturns{0};
    std::atomic<int> OnAirEvents{0};
    std::function<void()> AfterArmed; // on the host's thread, after a switch came back armed
    int MaxSilentMs = 0;
    std::jthread FHost;
};

} // namespace

TEST_F(Switch, APlaylistPlaysOnAirWithoutHolesOnOneConnection) {
    const std::vector<int> Tones = {300, 500, 700, 900, 1100};
    std::vector<std::string> Files;
    for (int Hz : Tones) {
        Files.push_back(Data.File("t" + std::to_string(Hz) + ".mp3"));
        MakeTone(Files.back(), Hz, 3);
    }
    TIcecastServer Server(TIcecastOptions{OnAirPassword, "admin-pw", true});
    struct TCase {
        TServerType Type;
        int Port;
        std::string Mount;
        std::string Accepted;
        bool Mixer; // the effects bus feeds every encoder
    } Cases[] = {
        {stIcecast2, Server.Port(), "/radio.mp3", "Icecast aceitou a fonte. Enviando audio imediatamente...",
         false},
        {stShoutcast1, Server.ShoutcastSourcePort(), TIcecastServer::ShoutcastMount,
         "Handshake SHOUTcast OK. Enviando audio imediatamente...", false},
        {stIcecast2, Server.Port(), "/bus.mp3", "Icecast aceitou a fonte. Enviando audio imediatamente...",
         true},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Mount);
        Rec.Clear();
        Switches = ArmedReturns = OnAirEvents = 0;
        Engine->SetMixerEnabled(C.Mixer);
        Config.Update([&](TStreamProfile& P) {
            P.ServerType = C.Type;
            P.Port = C.Port;
            P.Mount = C.Mount;
        });
        Playlist(Files, 3.0);
        ASSERT_TRUE(Engine->Start()) << Engine->LastError();
        ASSERT_TRUE(Server.WaitForMount(C.Mount, 5000));
        TStreamListener Listener(Server.Port(), C.Mount);
        std::vector<int64_t> Bytes;
        ASSERT_TRUE(WaitUntil(
            [&] {
                Bytes.push_back(Engine->BytesSent());
                return Listener.Ended() || Engine->Status() == ssError;
            },
            40000))
            << Rec.AllText();
        StopHost();
        ASSERT_TRUE(WaitUntil([&] { return Listener.Ended(); }, 5000))
            << "the station ends after the last track";
        Listener.Join();

        EXPECT_EQ(Heard(Listener), Tones) << Rec.AllText();
        EXPECT_LE(MaxSilentMs, 100) << "no hole at any change";
        if (CTimingChecked) {
            EXPECT_LT(Listener.MaxGapSec, CMaxListenerGapSec) << "no pause in the listener's data";
        }
        EXPECT_EQ(Switches.load(), 4);
        EXPECT_EQ(OnAirEvents.load(), 4) << "every new track reported when it went on air";
        // The switches at the tracks' ends are armed and come back at once:
        // the caller (the host's timer) never waits for a track to finish.
        EXPECT_GE(ArmedReturns.load(), 1);
        EXPECT_EQ(Count(C.Accepted), 1) << "one server connection for the whole run";
        EXPECT_EQ(Listener.Connections, 1);
        EXPECT_TRUE(std::is_sorted(Bytes.begin(), Bytes.end())) << "BytesSent keeps growing";
        // The audio received keeps pace with the wall clock from the first
        // change to the last (the listener's first second holds the server's
        // burst of what it had queued).
        ASSERT_FALSE(Listener.Timeline.empty());
        double Base = -1;
        for (const auto& [Wall, Audio] : Listener.Timeline) {
            if (!CTimingChecked || Wall < 1.0 || Audio > 14.5) continue;
            if (Base < 0) Base = Audio - Wall;
            EXPECT_NEAR(Audio - Wall, Base, CMaxDriftSec) << "at " << Wall << " s";
        }
        EXPECT_EQ(Engine->LastError(), "Playlist sem proxima faixa valida. Verifique arquivos e pastas.");
        Engine->Stop();
    }
}

TEST_F(Switch, MissingFilesAreSkippedAndAnUndecodableOneKeepsTheStationOnAir) {
    const std::string A = Data.File("a.mp3"), Missing = Data.File("sumiu.mp3"), Bad = Data.File("ruim.mp3"),
                      B = Data.File("b.mp3");
    MakeTone(A, 400, 4);
    MakeTone(B, 800, 3);
    WriteFileText(Bad, "isto nao e audio");
    TIcecastServer Server(OnAirPassword, "admin-pw");
    OnIcecastMount(Server);
    Playlist({A, Missing, Bad, B}, 0);
    Engine->SetCurrentTrackDur(4.0);
    std::unique_ptr<TStreamListener> Ear;
    ASSERT_NO_FATAL_FAILURE(ListenToTheEnd(Server, Ear));
    const TStreamListener& Listener = *Ear;

    EXPECT_TRUE(Rec.Logged("Player advance: arquivo ausente, pulando: " + Missing)) << Rec.AllText();
    EXPECT_TRUE(Rec.Logged("Novo encoder sem audio — mantendo o ar atual.")) << Rec.AllText();
    EXPECT_EQ(Heard(Listener), (std::vector<int>{400, 800})) << Rec.AllText();
    EXPECT_EQ(Listener.Connections, 1);
    EXPECT_EQ(Count("Icecast aceitou a fonte. Enviando audio imediatamente..."), 1);
}

TEST_F(Switch, ASwitchWhileAnotherIsArmedTakesItsPlace) {
    const std::string A = Data.File("a.mp3"), B = Data.File("b.mp3"), C = Data.File("c.mp3");
    MakeTone(A, 400, 4);
    MakeTone(B, 800, 3);
    MakeTone(C, 1100, 3);
    TIcecastServer Server(OnAirPassword, "admin-pw");
    OnIcecastMount(Server);
    // While B waits for the end of A, the operator picks C: C takes B's place
    // at the same boundary, and B's encoder goes without a sound.
    bool Replaced = false;
    size_t EncodersAfter = 0;
    AfterArmed = [&] {
        if (Replaced) return;
        Replaced = true;
        FIndex = 2;
        EXPECT_TRUE(Engine->SwitchPlayerTrack()) << Rec.AllText();
        EncodersAfter = ChildFFmpegs().size();
    };
    Playlist({A, B, C}, 3.0);
    Engine->SetCurrentTrackDur(4.0);
    std::unique_ptr<TStreamListener> Ear;
    ASSERT_NO_FATAL_FAILURE(ListenToTheEnd(Server, Ear));
    const TStreamListener& Listener = *Ear;

    EXPECT_TRUE(Replaced) << "the first switch came back armed";
    EXPECT_LE(EncodersAfter, 2u) << "the encoder armed first was ended";
    EXPECT_EQ(Heard(Listener), (std::vector<int>{400, 1100})) << Rec.AllText();
    EXPECT_LE(MaxSilentMs, 100) << "no hole at the change";
    EXPECT_EQ(OnAirEvents.load(), 1);
    EXPECT_EQ(Listener.Connections, 1);
}

TEST_F(Switch, AKilledEncoderIsReplacedOrTheStationGoesDownWithAText) {
    const std::string A = Data.File("a.mp3"), B = Data.File("b.mp3");
    MakeTone(A, 400, 5);
    MakeTone(B, 800, 3);
    TIcecastServer Server(OnAirPassword, "admin-pw");
    OnIcecastMount(Server);
    // The player: the next track takes over at once, on the same connection.
    Playlist({A, B}, 5.0);
    ASSERT_TRUE(Engine->Start()) << Engine->LastError();
    ASSERT_TRUE(Server.WaitForMount("/radio.mp3", 5000));
    TStreamListener Listener(Server.Port(), "/radio.mp3");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<pid_t> Pids = ChildFFmpegs();
    ASSERT_EQ(Pids.size(), 1u);
    ::kill(Pids[0], SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return Listener.Ended(); }, 20000)) << Rec.AllText();
    StopHost();
    Listener.Join();
    const std::vector<int> Heard1 = Heard(Listener);
    EXPECT_EQ(Heard1, (std::vector<int>{400, 800})) << Rec.AllText();
    EXPECT_EQ(Switches.load(), 1);
    Engine->Stop();

    // The test tone: the station goes down with a text and lets go of the
    // mount at once, so that a reconnection finds it free.
    Config.Update([](TStreamProfile& P) { P.AudioSource = "test"; });
    ASSERT_TRUE(Engine->Start()) << Engine->LastError();
    ASSERT_TRUE(Server.WaitForMount("/radio.mp3", 5000));
    Pids = ChildFFmpegs();
    ASSERT_EQ(Pids.size(), 1u);
    ::kill(Pids[0], SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return Engine->Status() == ssError; }, 5000)) << Rec.AllText();
    EXPECT_EQ(Engine->LastError().rfind("FFmpeg parou sem audio.", 0), 0u) << Engine->LastError();
    EXPECT_TRUE(WaitUntil([&] { return !Server.MountLive("/radio.mp3"); }, 5000))
        << "the connection is closed";
    EXPECT_TRUE(Engine->UserWantLive());
    EXPECT_TRUE(Engine->StartIfWanted()) << Engine->LastError();
    EXPECT_TRUE(Server.WaitForMount("/radio.mp3", 5000)) << "back on air";
}

TEST_F(Switch, AStopCutsAHangingStartShort) {
    // A server that takes the connection and never answers.
    TFakeServer Silent({{TFakeStep::Line(), TFakeStep::Quiet(20000)}});
    Config.Update([](TStreamProfile& P) { P.AudioSource = "test"; });
    for (TServerType Type : {stIcecast2, stShoutcast1}) {
        SCOPED_TRACE(static_cast<int>(Type));
        Config.Update([&](TStreamProfile& P) {
            P.ServerType = Type;
            P.Port = Silent.Port();
        });
        const size_t Before = Silent.Connections();
        std::atomic<bool> Done{false};
        std::atomic<bool> Result{true};
        std::jthread Starter([&] {
            Result = Engine->Start();
            Done = true;
        });
        ASSERT_TRUE(WaitUntil([&] { return Silent.Connections() > Before; }, 10000)) << Rec.AllText();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto T0 = TClock::now();
        Engine->Stop();
        const double StopSec = std::chrono::duration<double>(TClock::now() - T0).count();
        EXPECT_LT(StopSec, CAtOnceMs / 1000.0);
        Starter.join();
        EXPECT_FALSE(Result.load());
        EXPECT_FALSE(Engine->UserWantLive());
        EXPECT_EQ(Engine->Status(), ssIdle);
        // Nothing automatic undoes the stop.
        EXPECT_FALSE(Engine->StartIfWanted());
        EXPECT_FALSE(Engine->IsRunning());
    }
}
