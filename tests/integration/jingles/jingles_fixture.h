// The real program on air with its player on a real icecast2: a playlist of
// tone tracks and a cart wall of tone jingles, each of its own frequency, so
// that a listener's recording tells what went on air and in what order. The
// studio's sound goes to a private PulseAudio null sink.
#pragma once

#include "../routes/routes_fixture.h"

#include "playlist/uplaylist.h"
#include "support/audio.h"
#include "support/icecast.h"
#include "support/listener.h"
#include "support/pulse.h"
#include "support/streamlistener.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

class OnAirJingles : public RoutesTest {
  protected:
    static constexpr const char* Mount = "/jingles.mp3";

    void TearDown() override {
        StopWatching();
        RoutesTest::TearDown();
    }

    // A tone file in the media folder.
    std::string Tone(const std::string& Name, int Hz, double Seconds) {
        const std::string Path = Media.File(Name);
        MakeTone(Path, Hz, Seconds);
        Known.push_back(Hz);
        return Path;
    }
    void WritePlaylist(const std::vector<std::string>& Files) {
        TPlaylist List(Data.File("ridizidaze-playlist.json"));
        for (const std::string& F : Files)
            ASSERT_GE(List.AddFile(F, true), 0) << F;
        List.SaveToFile();
    }
    // Slot id and file, in cart-wall order.
    void WriteCartwall(const std::vector<std::pair<std::string, std::string>>& Slots) {
        std::string Text;
        for (const auto& [Id, Path] : Slots)
            Text += Id + "=" + Path + "\r\n";
        WriteFileText(Data.File("ridizidaze-cartwall.json"), Text);
    }

    // Starts the program (the studio on the null sink) and puts the player
    // on air, fades off, with the profile keys of Extra (JSON members).
    void GoOnAir(const std::string& Extra) {
        StartProgram(Pulse.Env());
        ASSERT_FALSE(HasFatalFailure());
        const THttpReply Started =
            Post("/api/start", R"({"serverType":"Icecast2","host":"127.0.0.1","port":)" +
                                   std::to_string(Ice.Port()) +
                                   R"(,"password":"jingle-source-pw","mount":")" + Mount +
                                   R"(","audioSource":"player","codec":"MP3","bitrate":64,)"
                                   R"("sampleRate":44100,"fadeSec":0)" +
                                   (Extra.empty() ? "" : "," + Extra) + "}");
        ASSERT_EQ(Started.Body, "{\"ok\":true}") << BootLog();
        ASSERT_TRUE(Ice.WaitForMount(Mount, 10000));
    }

    // Every UI log line and player status document while watching, gathered
    // by polling as the web UI does.
    void StartWatching() {
        FWatch = std::jthread([this](std::stop_token Stop) {
            std::set<std::string> Seen;
            while (!Stop.stop_requested()) {
                const THttpReply S = Get("/api/status");
                const THttpReply P = Get("/api/player/status");
                {
                    std::lock_guard<std::mutex> L(FLock);
                    const nlohmann::json Status = S.Ok && nlohmann::json::accept(S.Body)
                                                      ? nlohmann::json::parse(S.Body)
                                                      : nlohmann::json();
                    if (Status.contains("logTail"))
                        for (const auto& Line : Status["logTail"]) {
                            const std::string T = Line.get<std::string>();
                            if (Seen.insert(T).second) FLog.push_back(T.size() > 12 ? T.substr(12) : T);
                        }
                    if (P.Ok && nlohmann::json::accept(P.Body))
                        FPlayerDocs.push_back(nlohmann::json::parse(P.Body));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
            }
        });
    }
    void StopWatching() {
        FWatch.request_stop();
        if (FWatch.joinable()) FWatch.join();
    }
    std::vector<std::string> Log() {
        std::lock_guard<std::mutex> L(FLock);
        return FLog;
    }
    std::vector<nlohmann::json> PlayerDocs() {
        std::lock_guard<std::mutex> L(FLock);
        return FPlayerDocs;
    }
    std::string LogText() {
        std::string T;
        for (const std::string& L : Log())
            T += L + "\n";
        return T;
    }
    bool WaitLogged(const std::string& Line, int TimeoutMs) {
        return WaitUntil(
            [&] {
                const std::vector<std::string> L = Log();
                return std::find(L.begin(), L.end(), Line) != L.end();
            },
            TimeoutMs);
    }
    // The lines appear in this order (others between them).
    void ExpectLoggedInOrder(const std::vector<std::string>& Lines) {
        const std::vector<std::string> L = Log();
        auto At = L.begin();
        for (const std::string& Want : Lines) {
            At = std::find(At, L.end(), Want);
            ASSERT_NE(At, L.end()) << "\"" << Want << "\" (in this order) in:\n" << LogText();
        }
    }

    // Listens on for Ms more, then ends the listener, the watching and the
    // broadcast; what the listener heard.
    std::vector<TToneRun> FinishAfter(int Ms, TStreamListener& L) {
        std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
        L.Join();
        StopWatching();
        EXPECT_EQ(Post("/api/stop").Body, "{\"ok\":true}");
        return Heard(L);
    }

    // What the listener heard: the runs of the known tones, blips of a
    // window or two where one tone turns into the next left out.
    std::vector<TToneRun> Heard(const TStreamListener& L) {
        const std::string File = Data.File("heard.mp3");
        WriteFileText(File, L.Bytes);
        const std::vector<int16_t> S = RecordListener(File, 600, 8000);
        std::vector<TToneRun> Runs;
        for (const TToneRun& R : ToneRuns(S, 8000, Known, 0.05, &MaxSilentMs)) {
            if (R.Seconds < 0.2) continue;
            if (!Runs.empty() && Runs.back().Hz == R.Hz)
                Runs.back().Seconds += R.Seconds;
            else
                Runs.push_back(R);
        }
        return Runs;
    }
    static std::string RunsText(const std::vector<TToneRun>& Runs) {
        std::string T;
        for (const TToneRun& R : Runs)
            T += std::to_string(R.Hz) + " Hz " + std::to_string(R.Seconds) + " s at " +
                 std::to_string(R.StartSec) + "\n";
        return T;
    }

    // Jingle boundaries are track boundaries: one connection, no hole in
    // what is heard or in the data, and the stream keeps pace with the wall
    // clock.
    void ExpectSeamless(const TStreamListener& L) {
        EXPECT_EQ(L.Connections, 1);
        EXPECT_LE(MaxSilentMs, 250) << "no pause at any change";
        if (!CTimingChecked) return;
        EXPECT_LT(L.MaxGapSec, CMaxListenerGapSec) << "no pause in the listener's data";
        double Base = -1;
        for (const auto& [Wall, Audio] : L.Timeline) {
            if (Wall < 1.0) continue; // the server's burst of what it had queued
            if (Base < 0) Base = Audio - Wall;
            EXPECT_NEAR(Audio - Wall, Base, CMaxDriftSec) << "at " << Wall << " s";
            if (std::abs(Audio - Wall - Base) > CMaxDriftSec) break;
        }
    }

    TPulseServer Pulse; // the studio's sound
    TIcecastServer Ice{"jingle-source-pw", "jingle-admin-pw"};
    TTempDir Media;
    std::vector<int> Known; // the frequencies of every tone file
    int MaxSilentMs = 0;

  private:
    std::jthread FWatch;
    std::mutex FLock;
    std::vector<std::string> FLog;
    std::vector<nlohmann::json> FPlayerDocs;
};
