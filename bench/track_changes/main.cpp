// Track changes on air: N consecutive changes (BENCH_CHANGES, default 100) of
// 3 to 5 s tracks, one listener connected throughout, on Icecast and on
// SHOUTcast (icecast2's SHOUTcast source port), with the effects bus off and
// on (BENCH_CASES, default "icecast-off,shoutcast-off,icecast-on,shoutcast-on").
// One line per change as it happens: the longest pause in the listener's data
// around the boundary and how far the received audio strays from the wall
// clock since the first change. Then per case: listener drops, the longest
// pause, the drift range between the first change and the last.
// Reference (BENCH_REFERENCE=0 leaves it out): one FFmpeg playing the same
// files back to back into the same server.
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
#include <mutex>
#include <sstream>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;
using TTimeline = std::vector<std::pair<double, double>>;

struct TFigures {
    int Drops = 0;
    double MaxGap = 0;
    double DriftMin = 0, DriftMax = 0;
};

// Drops, the longest pause and the drift range of the listener's timeline
// between From and To (seconds since its first byte).
TFigures Measure(const TTimeline& T, int Connections, bool EndedEarly, double From, double To) {
    TFigures F;
    F.Drops = (Connections == 1 ? 0 : Connections - 1) + (EndedEarly ? 1 : 0);
    bool First = true;
    double Base = 0, Prev = -1;
    for (const auto& [Wall, Audio] : T) {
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

// Around one boundary at At (seconds since the listener's first byte): the
// longest wait between two reads from 0.75 s before to 1.5 s after, and the
// drift (audio minus wall, against Base) at the last read of that stretch.
void AtBoundary(const TTimeline& T, double At, double Base, double& Gap, double& Drift) {
    Gap = 0;
    Drift = 0;
    double Prev = -1;
    for (const auto& [Wall, Audio] : T) {
        if (Wall > At + 1.5) break;
        if (Wall >= At - 0.75 && Prev >= 0) Gap = std::max(Gap, Wall - Prev);
        Prev = Wall;
        Drift = Audio - Wall - Base;
    }
}

// Audio minus wall at the first read at or after At.
double OffsetAt(const TTimeline& T, double At) {
    for (const auto& [Wall, Audio] : T)
        if (Wall >= At) return Audio - Wall;
    return 0;
}

void Print(const std::string& Name, const TFigures& F) {
    std::printf("  %-34s drops %d, longest pause %.3f s, drift %+.3f .. %+.3f s\n", Name.c_str(), F.Drops,
                F.MaxGap, F.DriftMin, F.DriftMax);
    std::fflush(stdout);
}

bool Met(const TFigures& F) {
    return F.Drops == 0 && F.MaxGap <= 0.25 && F.DriftMin >= -0.5 && F.DriftMax <= 0.5;
}

std::vector<std::string> Split(const std::string& S) {
    std::vector<std::string> Out;
    std::stringstream In(S);
    for (std::string Item; std::getline(In, Item, ',');)
        if (!Item.empty()) Out.push_back(Item);
    return Out;
}

} // namespace

int main() {
    const int Changes = std::getenv("BENCH_CHANGES") ? std::atoi(std::getenv("BENCH_CHANGES")) : 100;
    const std::vector<std::string> Cases =
        Split(std::getenv("BENCH_CASES") ? std::getenv("BENCH_CASES")
                                         : "icecast-off,shoutcast-off,icecast-on,shoutcast-on");
    const bool Reference =
        !std::getenv("BENCH_REFERENCE") || std::string(std::getenv("BENCH_REFERENCE")) != "0";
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
    std::printf("P1 track changes: %d changes of 3-5 s tracks (%.0f s of audio) per case\n", Changes, Total);
    std::fflush(stdout);

    for (const std::string& Case : Cases) {
        const bool Shout = Case.rfind("shoutcast", 0) == 0;
        const bool Bus = Case.size() > 3 && Case.substr(Case.size() - 3) == "-on";
        const std::string Mount = Shout ? TIcecastServer::ShoutcastMount : "/bench.mp3";
        TStreamConfig Config;
        Config.Update([&](TStreamProfile& P) {
            P.ServerType = Shout ? stShoutcast1 : stIcecast2;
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
        Engine.SetMixerEnabled(Bus);
        std::atomic<int> Index{0};
        Engine.OnGetPlayerFile = [&](TStreamEngine*) {
            return Files[static_cast<size_t>(Index) % Files.size()];
        };
        Engine.OnPlayerAdvance = [&](TStreamEngine*) {
            if (Index >= Changes) return false;
            ++Index;
            return true;
        };
        // When each new track went on air (its first byte sent).
        std::mutex HandoverLock;
        std::vector<TClock::time_point> Handovers;
        Engine.OnTrackOnAir = [&](TStreamEngine*) {
            std::lock_guard<std::mutex> L(HandoverLock);
            Handovers.push_back(TClock::now());
        };
        Engine.SetCurrentTrackDur(Durs[0]);
        // The host's part: the automation tick completes the track changes.
        std::jthread Host([&](std::stop_token Stop) {
            while (!Stop.stop_requested()) {
                if (Engine.UserWantLive() && Engine.NeedPlayerRestart()) {
                    Engine.SetCurrentTrackDur(Durs[static_cast<size_t>(Index.load()) % Durs.size()]);
                    Engine.SwitchPlayerTrack();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        std::printf("%s (effects bus %s):\n", Shout ? "SHOUTcast" : "Icecast", Bus ? "on" : "off");
        std::fflush(stdout);
        if (!Engine.Start()) {
            std::fprintf(stderr, "start failed: %s\n", Engine.LastError().c_str());
            return 1;
        }
        TStreamListener L(Server.Port(), Mount, true);
        const TClock::time_point Began = TClock::now();
        size_t Reported = 0;
        double Base = 0;
        TTimeline T;
        auto Since = [&](TClock::time_point P) {
            return std::chrono::duration<double>(P - L.FirstByte).count();
        };
        bool EndedEarly = false;
        while (TClock::now() - Began < std::chrono::seconds(static_cast<int>(Total) + 60)) {
            const bool Ended = L.Ended();
            const TTimeline More = L.TimelineFrom(T.size());
            T.insert(T.end(), More.begin(), More.end());
            std::vector<TClock::time_point> H;
            {
                std::lock_guard<std::mutex> G(HandoverLock);
                H = Handovers;
            }
            // A change is reported once 1.5 s of the listener's data after it are in.
            while (Reported < H.size() && !T.empty() &&
                   (Ended || T.back().first > Since(H[Reported]) + 1.5)) {
                const double At = Since(H[Reported]);
                if (Reported == 0) Base = OffsetAt(T, At);
                double Gap, Drift;
                AtBoundary(T, At, Base, Gap, Drift);
                std::printf("  change %3zu at %7.2f s: pause at the boundary %.3f s, drift %+.3f s\n",
                            Reported + 1, At, Gap, Drift);
                std::fflush(stdout);
                ++Reported;
            }
            if (Ended) {
                EndedEarly = static_cast<int>(H.size()) < Changes;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        Host.request_stop();
        Engine.Stop();
        L.Join();
        std::vector<TClock::time_point> H;
        {
            std::lock_guard<std::mutex> G(HandoverLock);
            H = Handovers;
        }
        const TFigures F =
            H.empty() ? TFigures{1, 99, -99, 99}
                      : Measure(L.Timeline, L.Connections, EndedEarly, Since(H.front()), Since(H.back()));
        Print(std::string("ridizidaze, ") + Case + ":", F);
        Ok = Ok && Met(F) && static_cast<int>(H.size()) == Changes;
        if (static_cast<int>(H.size()) != Changes)
            std::printf("  (only %zu of %d changes made)\n", H.size(), Changes);
    }

    if (Reference) {
        // One FFmpeg, the same files back to back.
        std::string List;
        for (int I = 0; I <= Changes; ++I)
            List += "file '" + Files[static_cast<size_t>(I) % Files.size()] + "'\n";
        WriteFileText(Data.File("list.txt"), List);
        TStreamListener L(Server.Port(), "/ref.mp3", true);
        TTestProcess Ff;
        Ff.Start(
            Server.FFmpegSourceArgs({"-f", "concat", "-safe", "0", "-i", Data.File("list.txt")}, "/ref.mp3"),
            Data.File("ff.txt"));
        Ff.Wait(static_cast<int>(Total * 1000) + 60000);
        L.Join();
        const double Last = Total - Durs[static_cast<size_t>(Changes) % Durs.size()];
        Print("reference, one FFmpeg:", Measure(L.Timeline, L.Connections, false, Durs[0], Last));
    }
    std::printf("  goals: 0 drops, no pause over 0.250 s, drift within +-0.5 s\n");
    return Ok ? 0 : 1;
}
