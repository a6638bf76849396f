// Track changes on air: N consecutive changes (BENCH_CHANGES, default 100) of
// 3 to 5 s tracks, one listener connected throughout, on Icecast and on
// SHOUTcast (icecast2's SHOUTcast source port). Figures: listener drops, the
// longest pause in the listener's data, and how far the received audio
// strays from the wall clock, between the first change and the last.
// Reference: one FFmpeg playing the same files back to back into the same
// server. The effects bus is off (the switch with the bus on needs the
// effects feeder).
#include "engine/ustreamer.h"
#include "platform/upaths.h"
#include "support/icecast.h"
#include "support/procs.h"
#include "support/spawn.h"
#include "support/streamlistener.h"
#include "support/tempdir.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct TFigures {
    int Drops = 0;
    double MaxGap = 0;
    double DriftMin = 0, DriftMax = 0;
};

TFigures Measure(TStreamListener& L, double From, double To) {
    TFigures F;
    F.Drops = L.Connections == 1 ? 0 : 1;
    bool First = true;
    double Base = 0, Prev = -1;
    for (const auto& [Wall, Audio] : L.Timeline) {
        if (Wall < From || Wall > To) continue;
        if (Prev >= 0) F.MaxGap = std::max(F.MaxGap, Wall - Prev);
        Prev = Wall;
        if (First) {
            Base = Audio - Wall;
            First = false;
        }
        F.DriftMin = std::min(F.DriftMin, Audio - Wall - Base);
        F.DriftMax = std::max(F.DriftMax, Audio - Wall - Base);
    }
    return F;
}

void Print(const char* Name, const TFigures& F) {
    std::printf("  %-28s drops %d, longest pause %.3f s, drift %+.3f .. %+.3f s\n", Name, F.Drops, F.MaxGap,
                F.DriftMin, F.DriftMax);
}

} // namespace

int main() {
    const int Changes = std::getenv("BENCH_CHANGES") ? std::atoi(std::getenv("BENCH_CHANGES")) : 100;
    TTempDir Data;
    SetDataFolder(Data.Path());
    std::vector<std::string> Files;
    std::vector<double> Durs;
    for (int I = 0; I < 6; ++I) {
        const double Sec = 3 + I % 3;
        Files.push_back(Data.File("t" + std::to_string(I) + ".mp3"));
        Durs.push_back(Sec);
        RunToEnd("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                            "sine=frequency=" + std::to_string(300 + 100 * I) + ":sample_rate=44100", "-t",
                            std::to_string(Sec), "-c:a", "libmp3lame", "-b:a", "128k", "-y", Files.back()});
    }
    double Total = 0;
    for (int I = 0; I <= Changes; ++I)
        Total += Durs[static_cast<size_t>(I) % Durs.size()];

    const std::string Password = "bench-secret";
    TIcecastServer Server(TIcecastOptions{Password, "admin-pw", true, 0});
    bool Ok = true;
    std::printf("P1 track changes: %d changes of 3-5 s tracks (%.0f s of audio), effects bus off\n", Changes,
                Total);

    for (TServerType Type : {stIcecast2, stShoutcast1}) {
        const bool Shout = Type == stShoutcast1;
        const std::string Mount = Shout ? TIcecastServer::ShoutcastMount : "/bench.mp3";
        TStreamConfig Config;
        Config.Update([&](TStreamProfile& P) {
            P.ServerType = Type;
            P.Host = "127.0.0.1";
            P.Port = Shout ? Server.ShoutcastSourcePort() : Server.Port();
            P.Username = "source";
            P.Password = Password;
            P.Mount = Mount;
            P.AudioSource = "player";
            P.FadeSec = 0;
            P.Codec = acMP3;
            P.Bitrate = 128;
            P.SampleRate = 44100;
            P.Channels = 2;
        });
        TStreamEngine Engine(Config);
        Engine.SetMixerEnabled(false);
        std::atomic<int> Index{0};
        Engine.OnGetPlayerFile = [&](TStreamEngine*) {
            return Files[static_cast<size_t>(Index) % Files.size()];
        };
        Engine.OnPlayerAdvance = [&](TStreamEngine*) {
            if (Index >= Changes) return false;
            ++Index;
            return true;
        };
        Engine.SetCurrentTrackDur(Durs[0]);
        std::jthread Host([&](std::stop_token Stop) {
            while (!Stop.stop_requested()) {
                if (Engine.UserWantLive() && Engine.NeedPlayerRestart()) {
                    Engine.SetCurrentTrackDur(Durs[static_cast<size_t>(Index.load()) % Durs.size()]);
                    Engine.SwitchPlayerTrack();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        if (!Engine.Start()) {
            std::fprintf(stderr, "start failed: %s\n", Engine.LastError().c_str());
            return 1;
        }
        TStreamListener L(Server.Port(), Mount, true);
        for (int I = 0; I < static_cast<int>(Total) + 60 && !L.Ended(); ++I)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        Host.request_stop();
        Engine.Stop();
        L.Join();
        const TFigures F = Measure(L, Durs[0], Total - Durs[static_cast<size_t>(Changes) % Durs.size()]);
        Print(Shout ? "ridizidaze, SHOUTcast:" : "ridizidaze, Icecast:", F);
        Ok = Ok && F.Drops == 0 && F.MaxGap <= 0.25 && F.DriftMin >= -0.5 && F.DriftMax <= 0.5 &&
             Index.load() == Changes;
        if (Index.load() != Changes) std::printf("  (only %d changes made)\n", Index.load());
    }

    // Reference: one FFmpeg, the same files back to back.
    std::string List;
    for (int I = 0; I <= Changes; ++I)
        List += "file '" + Files[static_cast<size_t>(I) % Files.size()] + "'\n";
    WriteFileText(Data.File("list.txt"), List);
    TStreamListener L(Server.Port(), "/ref.mp3", true);
    TTestProcess Ff;
    Ff.Start(Server.FFmpegSourceArgs({"-f", "concat", "-safe", "0", "-i", Data.File("list.txt")}, "/ref.mp3"),
             Data.File("ff.txt"));
    Ff.Wait(static_cast<int>(Total * 1000) + 60000);
    L.Join();
    Print("reference, one FFmpeg:",
          Measure(L, Durs[0], Total - Durs[static_cast<size_t>(Changes) % Durs.size()]));
    std::printf("  goals: 0 drops, no pause over 0.250 s, drift within +-0.5 s\n");
    return Ok ? 0 : 1;
}
