// Broadcasts on the program's own mixer and one long-lived encoder, against a
// real icecast2: a playlist heard in order and gapless over one connection,
// each title sent when its track is heard; a switch heard at once; a pad
// mixed over the music; a connection the server drops is made again while
// the playlist goes on.
#include "onair_support.h"

#include "base/ustrutil.h"
#include "engine/uicecast.h"
#include "support/http.h"
#include "support/icecast.h"
#include "support/listener.h"
#include "support/procs.h"
#include "support/pulse.h"
#include "support/streamlistener.h"
#include "support/tempdir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

// Writes an MP3 of Seconds length at 44100 Hz with libmp3lame at 64k, overwriting Path; a nonzero
// ffmpeg exit is recorded as a failure with Path in the message.
void MakeTone(const std::string& Path, int Hz, double Seconds) {
    // A positive Hz gives a lavfi sine at that frequency; zero or less gives stereo silence from
    // anullsrc, which the pad test uses as its quiet bed.
    const std::string Source = Hz > 0 ? "sine=frequency=" + std::to_string(Hz) + ":sample_rate=44100"
                                      : std::string("anullsrc=r=44100:cl=stereo");
    const int Rc =
        RunToEnd("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", Source,
                            "-t", std::to_string(Seconds), "-c:a", "libmp3lame", "-b:a", "64k", "-y", Path});
    ASSERT_EQ(Rc, 0) << Path;
}

// Fixture for tests where the engine plays files from a host-kept playlist rather than a capture
// device, and sends the now-playing title to the server.
class Core : public TOnAirTest {
  protected:
    void SetUp() override {
        // The base SetUp runs first so that Config and Engine exist before the profile is changed.
        TOnAirTest::SetUp();
        Config.Update([](TStreamProfile& P) {
            P.OnAirCore = true;
            P.AudioSource = "player";
            // Zero fade seconds, so each change of track cuts straight to the next file.
            P.FadeSec = 0;
            P.SendNowPlaying = true;
        });
    }
    // Points the profile at Server's port as an Icecast2 source on /radio.mp3; call it after the
    // server exists and before Engine->Start.
    void OnMount(const TIcecastServer& Server) {
        Config.Update([&](TStreamProfile& P) {
            P.ServerType = stIcecast2;
            P.Port = Server.Port();
            P.Mount = "/radio.mp3";
        });
    }
    // The playlist as the host keeps it: the current entry, and the move to
    // the next one; OnTrackOnAir records which entry the player shows.
    void Playlist(std::vector<std::string> Files, double Dur) {
        // The callbacks below read FFiles and FIndex, so they must be set before the engine starts
        // asking for files.
        FFiles = std::move(Files);
        FIndex = 0;
        Engine->OnGetPlayerFile = [this](TStreamEngine*) { return FFiles[FIndex]; };
        // Returns false on the last entry and leaves FIndex there: with four files, FIndex 3 gives
        // 3 + 1 >= 4, so the player stays on the last file and nothing further is reported.
        Engine->OnPlayerAdvance = [this](TStreamEngine*) {
            if (FIndex + 1 >= FFiles.size()) return false;
            ++FIndex;
            return true;
        };
        // The engine is told the track length up front; each test passes the length its tones were
        // made with.
        Engine->SetCurrentTrackDur(Dur);
        // Records the entry on each change only, not for the first file: four files give three
        // records (t500, t700, t900). The lock is needed because OnAirCount reads the vector from
        // the test thread while the engine calls this.
        Engine->OnTrackOnAir = [this](TStreamEngine*) {
            std::lock_guard<std::mutex> L(FLock);
            OnAir.push_back(FileNamePart(FFiles[FIndex]));
        };
    }
    // What the listener heard: the tones in order, consecutive repeats folded.
    std::vector<int> Heard(const TStreamListener& L, const std::vector<int>& Known) {
        // Overwrites heard.mp3 on each call, decodes it and finds runs among the Known tones;
        // ToneRuns also stores the longest silent stretch in MaxSilentMs, which the gapless check
        // reads afterwards.
        const std::string File = Data.File("heard.mp3");
        WriteFileText(File, L.Bytes);
        const std::vector<int16_t> S = RecordListener(File, 90);
        return ToneOrder(ToneRuns(S, 16000, Known, 0.05, &MaxSilentMs));
    }
    int Count(const std::string& Text) {
        // Counts exact matches of Text in the UI log, under the recorder's lock because the engine
        // appends to it concurrently.
        std::lock_guard<std::mutex> L(Rec.Lock);
        return static_cast<int>(std::count(Rec.UiLog.begin(), Rec.UiLog.end(), Text));
    }
    size_t OnAirCount() {
        std::lock_guard<std::mutex> L(FLock);
        return OnAir.size();
    }

    std::vector<std::string> FFiles;
    // Atomic because the switch test writes it from the test thread while the engine's callbacks
    // read and advance it.
    std::atomic<size_t> FIndex{0};
    std::mutex FLock;
    std::vector<std::string> OnAir; // the player's entry, at each change heard
    // Set only by Heard; stays 0 until Heard has run.
    int MaxSilentMs = 0;
};

} // namespace

TEST_F(Core, APlaylistIsHeardGaplessInOrderWithEachTitleWhenHeard) {
    // Four 3-second tones of distinct frequencies, so the order heard can be told apart by pitch.
    const std::vector<int> Tones = {300, 500, 700, 900};
    std::vector<std::string> Files;
    for (int Hz : Tones) {
        Files.push_back(Data.File("t" + std::to_string(Hz) + ".mp3"));
        MakeTone(Files.back(), Hz, 3);
    }
    TIcecastServer Server(TIcecastOptions{OnAirPassword, "admin-pw", true});
    OnMount(Server);
    Playlist(Files, 3.0);
    // What level meters and a recorder would see: the mixed PCM, the encoded stream.
    std::atomic<uint64_t> PcmFrames{0}, OutBytes{0};
    Engine->OnPcm = [&](const int16_t*, size_t Frames, uint64_t) { PcmFrames += Frames; };
    Engine->OnOutputBytes = [&](const char*, size_t Count) { OutBytes += Count; };
    ASSERT_TRUE(Engine->Start()) << Engine->LastError();
    EXPECT_EQ(Engine->Status(), ssLive);
    ASSERT_TRUE(Server.WaitForMount("/radio.mp3", 5000));
    TStreamListener Listener(Server.Port(), "/radio.mp3");
    // Three reports mean the player has reached t900; four 3-second tracks fit well within the
    // 30-second wait.
    ASSERT_TRUE(WaitUntil([&] { return OnAirCount() == 3; }, 30000)) << Rec.AllText();
    // Lets the last track play out before the title is checked and the stream stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_NE(Server.MountTitle("/radio.mp3").find("t900"), std::string::npos)
        << "the title of the track heard";
    Engine->Stop();
    ASSERT_TRUE(WaitUntil([&] { return Listener.Ended(); }, 5000));
    // Join before reading Listener.Bytes, so nothing more is appended while it is decoded.
    Listener.Join();

    // The callbacks capture the local counters by reference, so they are cleared before the
    // counters are read and go out of scope.
    Engine->OnPcm = nullptr;
    Engine->OnOutputBytes = nullptr;
    // 44100 * 9 = 396900 frames is nine of the twelve seconds played, at 44.1 kHz.
    EXPECT_GT(PcmFrames.load(), 44100u * 9) << "every track went through the observer";
    EXPECT_GE(OutBytes.load(), Listener.Bytes.size())
        << "the listener heard nothing the observer did not see";

    EXPECT_EQ(Heard(Listener, {300, 500, 700, 900}), Tones) << Rec.AllText();
    // At most 60 ms of silence anywhere, so no track change left an audible hole.
    EXPECT_LE(MaxSilentMs, 60) << "no hole at any change";
    EXPECT_EQ(Listener.Connections, 1);
    // The accepted-source log line appears once per server connection, so exactly one proves no
    // reconnect happened.
    EXPECT_EQ(Count("Icecast aceitou a fonte. Enviando audio imediatamente..."), 1)
        << "one server connection for the whole run";
    // Each change reported once, when heard.
    EXPECT_EQ(OnAir.size(), 3u);
}

TEST_F(Core, ASwitchIsHeardAtOnceAndThePlaylistGoesOnFromThere) {
    const std::vector<int> Tones = {300, 500, 700, 900};
    std::vector<std::string> Files;
    for (int Hz : Tones) {
        Files.push_back(Data.File("t" + std::to_string(Hz) + ".mp3"));
        // The first tone lasts 20 seconds, long enough that waiting for it to end would fail the
        // timing check below; the others last 3.
        MakeTone(Files.back(), Hz, Hz == 300 ? 20 : 3);
    }
    TIcecastServer Server(TIcecastOptions{OnAirPassword, "admin-pw", true});
    OnMount(Server);
    Playlist(Files, 20.0);
    ASSERT_TRUE(Engine->Start()) << Engine->LastError();
    ASSERT_TRUE(Server.WaitForMount("/radio.mp3", 5000));
    TStreamListener Listener(Server.Port(), "/radio.mp3");
    ASSERT_TRUE(Listener.WaitFlowing(2.0, 15000));
    // The operator picks the third entry: it is heard now, not after the
    // twenty seconds of the first; the fourth follows it.
    FIndex = 2;
    const auto Asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(Engine->SwitchPlayerTrack()) << Engine->LastError();
    // The switch itself triggers no report, so the first report is the move from t700 to t900,
    // about 3 seconds after the switch.
    ASSERT_TRUE(WaitUntil([&] { return OnAirCount() == 1; }, 15000)) << Rec.AllText();
    // Under 10 seconds since the request proves t700 did not wait for the 20-second first track to
    // end.
    EXPECT_LT(std::chrono::steady_clock::now() - Asked, std::chrono::seconds(10));
    // The last entry plays out; the station stays connected after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    EXPECT_EQ(Engine->Status(), ssLive) << "nothing left to play is no reason to leave the server";
    EXPECT_TRUE(Server.MountLive("/radio.mp3"));
    Engine->Stop();
    ASSERT_TRUE(WaitUntil([&] { return Listener.Ended(); }, 5000));
    Listener.Join();
    // 500 never plays: the switch jumped from the first entry straight to the third.
    EXPECT_EQ(Heard(Listener, {300, 500, 700, 900}), (std::vector<int>{300, 700, 900})) << Rec.AllText();
    EXPECT_EQ(Listener.Connections, 1);
    EXPECT_EQ(OnAir, std::vector<std::string>{"t900.mp3"}) << "the switch itself moved the player already";
}

TEST_F(Core, APadIsMixedOverTheMusicAsItIsPressed) {
    const std::string Quiet = Data.File("quiet.mp3");
    const std::string Pad = Data.File("pad.mp3");
    const std::string Other = Data.File("other.mp3");
    // A 30-second silent bed and two 1.5-second pads at tones that can be told apart.
    MakeTone(Quiet, 0, 30);
    MakeTone(Pad, 700, 1.5);
    MakeTone(Other, 900, 1.5);
    TIcecastServer Server(TIcecastOptions{OnAirPassword, "admin-pw", true});
    OnMount(Server);
    // Both pads are registered before Start, so they can be pressed while on air.
    Engine->SetEffectFiles({Pad, Other});
    Playlist({Quiet}, 30.0);
    ASSERT_TRUE(Engine->Start()) << Engine->LastError();
    ASSERT_TRUE(Server.WaitForMount("/radio.mp3", 5000));
    TStreamListener Listener(Server.Port(), "/radio.mp3");
    ASSERT_TRUE(Listener.WaitFlowing(2.0, 15000));
    // Presses 2.5 seconds apart, longer than each 1.5-second pad, so every press ends before the
    // next and is heard as its own run.
    for (const std::string& Press : {Pad, Other, Pad}) {
        ASSERT_TRUE(Engine->PlayEffectOnAir(Press));
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
    Engine->Stop();
    ASSERT_TRUE(WaitUntil([&] { return Listener.Ended(); }, 5000));
    Listener.Join();
    const std::string File = Data.File("heard.mp3");
    WriteFileText(File, Listener.Bytes);
    // Only 700 and 900 are known tones, so the silent bed adds no run of its own.
    const auto Heard = ToneOrder(ToneRuns(RecordListener(File, 90), 16000, {700, 900}));
    EXPECT_EQ(Heard, (std::vector<int>{700, 900, 700})) << "each press heard once, in order" << Rec.AllText();
    // After Stop a press is refused.
    EXPECT_FALSE(Engine->PlayEffectOnAir(Pad)) << "off air";
}

TEST_F(Core, ADroppedConnectionIsMadeAgainWhileThePlaylistGoesOn) {
    const std::vector<int> Tones = {300, 500, 700};
    std::vector<std::string> Files;
    for (int Hz : Tones) {
        Files.push_back(Data.File("t" + std::to_string(Hz) + ".mp3"));
        // Three 6-second tones, so the drop 2 seconds in comes well inside the first track.
        MakeTone(Files.back(), Hz, 6);
    }
    TIcecastServer Server(TIcecastOptions{OnAirPassword, "admin-pw", true});
    OnMount(Server);
    // Reconnecting is on only for this test.
    Config.Update([](TStreamProfile& P) { P.Reconnect = true; });
    Playlist(Files, 6.0);
    ASSERT_TRUE(Engine->Start()) << Engine->LastError();
    ASSERT_TRUE(Server.WaitForMount("/radio.mp3", 5000));
    // The server's administrator drops the source.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    // Used only to build the Basic authorization header with the server's admin credentials.
    TStreamProfile Admin;
    Admin.Username = "admin";
    Admin.Password = "admin-pw";
    // Icecast's admin killsource request drops the engine's source from the mount.
    const THttpReply Kill = HttpGet(Server.Port(), "/admin/killsource?mount=/radio.mp3",
                                    {{"Authorization", BasicAuthorization(Admin)}});
    ASSERT_EQ(Kill.Status, 200) << Kill.Body;
    ASSERT_TRUE(WaitUntil([&] { return Engine->Status() != ssLive; }, 10000)) << Rec.AllText();
    // The engine has left live status but still reports running, since it is trying to reconnect.
    EXPECT_TRUE(Engine->IsRunning()) << "reconnecting is still on air for the host";
    // Back on the server with the same broadcast: the playlist went on.
    ASSERT_TRUE(WaitUntil([&] { return Engine->Status() == ssLive; }, 30000)) << Rec.AllText();
    ASSERT_TRUE(Server.WaitForMount("/radio.mp3", 5000));
    // The listener joins only after the reconnect, so everything it hears comes over the new
    // connection.
    TStreamListener Listener(Server.Port(), "/radio.mp3");
    // Two reports mean the player has moved through t500 to t700 despite the drop.
    ASSERT_TRUE(WaitUntil([&] { return OnAirCount() == 2; }, 30000)) << Rec.AllText();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    Engine->Stop();
    ASSERT_TRUE(WaitUntil([&] { return Listener.Ended(); }, 5000));
    Listener.Join();
    const std::vector<int> Heard = this->Heard(Listener, {300, 500, 700});
    ASSERT_FALSE(Heard.empty());
    EXPECT_EQ(Heard.back(), 700) << "the playlist went on across the new connection";
    // At least once, since the reconnect may log the accepted line a second time.
    EXPECT_GE(Count("Icecast aceitou a fonte. Enviando audio imediatamente..."), 1);
}

TEST_F(Core, TheCaptureDeviceIsHeardAndOneThatGivesNothingIsRefusedWithAdvice) {
    TPulseServer Pulse;
    TIcecastServer Server(OnAirPassword, "admin-pw");
    struct TCase {
        std::string Device;
        bool Heard;
    } Cases[] = {{Pulse.MonitorSource(), true}, {"nao_existe.monitor", false}};
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Device);
        Config.Update([&](TStreamProfile& P) {
            P.ServerType = stIcecast2;
            P.Port = Server.Port();
            P.Mount = "/estudio.mp3";
            P.AudioSource = "device";
            P.AudioDevice = C.Device;
        });
        if (!C.Heard) {
            EXPECT_FALSE(Engine->Start());
            const std::string Err = Engine->LastError();
            // rfind at position 0 tests that the error begins with the message and device line;
            // any advice after them is not checked.
            EXPECT_EQ(Err.rfind("Nao foi possivel capturar audio do dispositivo.\r\n\r\nDispositivo: " +
                                    C.Device + "\r\n",
                                0),
                      0u)
                << Err;
            EXPECT_EQ(Rec.LastStatus().first, ssError);
            // A refused start leaves no source on the mount and no encoder child behind.
            EXPECT_TRUE(WaitUntil([&] { return !Server.MountLive("/estudio.mp3"); }, 5000));
            EXPECT_TRUE(ChildFFmpegs().empty());
            continue;
        }
        std::string Err;
        // The tone is played into the Pulse server, whose monitor source the engine captures.
        TChildProcess Tone = Pulse.StartPlayTone(660, 8, &Err);
        ASSERT_TRUE(Tone.Valid()) << Err;
        ASSERT_TRUE(Engine->Start()) << Engine->LastError();
        ASSERT_TRUE(Server.WaitForMount("/estudio.mp3", 10000)) << Server.Log() << Rec.AllText();
        // The server's burst holds what was captured before the tone began:
        // the last second and a half counts.
        const std::vector<int16_t> Heard = RecordListener(Server.ListenerUrl("/estudio.mp3"), 4.0);
        // 24000 samples are the last 1.5 seconds at 16 kHz, after the burst of audio captured
        // before the tone began.
        ASSERT_GT(Heard.size(), 24000u);
        EXPECT_NEAR(DominantFrequency(std::vector<int16_t>(Heard.end() - 24000, Heard.end()), 16000), 660.0,
                    10.0)
            << Rec.AllText();
        EXPECT_EQ(Engine->Status(), ssLive);
        Engine->Stop();
        // Each case ends off the server, so the next case starts from an empty mount.
        EXPECT_TRUE(WaitUntil([&] { return !Server.MountLive("/estudio.mp3"); }, 5000));
    }
}
