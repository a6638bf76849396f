// Start to air: from the engine's Start (what /api/start calls), test tone,
// to the first audio byte at a listener that is already waiting for the
// mount, on a real icecast2. Reference: a bare FFmpeg publishing the same
// tone to the same server. Median of several rounds, each side.
#include "engine/ustreamer.h"
#include "platform/upaths.h"
#include "support/icecast.h"
#include "support/spawn.h"
#include "support/streamlistener.h"
#include "support/tempdir.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

double Median(std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return V.empty() ? 0 : V[V.size() / 2];
}

// Seconds from T0 to the listener's first byte; -1 when nothing came.
double FirstByteAfter(TStreamListener& L, TClock::time_point T0) {
    for (int I = 0; I < 1500 && L.Bytes.empty() && !L.Ended(); ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    L.Join();
    if (L.Bytes.empty()) return -1;
    return std::chrono::duration<double>(L.FirstByte - T0).count();
}

} // namespace

int main() {
    const int Rounds = std::getenv("BENCH_ROUNDS") ? std::atoi(std::getenv("BENCH_ROUNDS")) : 5;
    const std::string Password = "bench-secret";
    TIcecastServer Server(TIcecastOptions{Password, "admin-pw", false, 0});
    TTempDir Data;
    SetDataFolder(Data.Path());
    TStreamConfig Config;
    Config.Update([&](TStreamProfile& P) {
        P.ServerType = stIcecast2;
        P.Host = "127.0.0.1";
        P.Port = Server.Port();
        P.Username = "source";
        P.Password = Password;
        P.Mount = "/bench.mp3";
        P.AudioSource = "test";
        P.Codec = acMP3;
        P.Bitrate = 128;
        P.SampleRate = 44100;
        P.Channels = 2;
    });
    std::vector<double> Ours, Ref;
    for (int R = 0; R < Rounds; ++R) {
        {
            TStreamEngine Engine(Config);
            TStreamListener L(Server.Port(), "/bench.mp3", true);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const auto T0 = TClock::now();
            if (!Engine.Start()) {
                std::fprintf(stderr, "start failed: %s\n", Engine.LastError().c_str());
                return 1;
            }
            Ours.push_back(FirstByteAfter(L, T0));
            Engine.Stop();
        }
        Server.WaitForMount("/nothing", 500); // a pause between rounds
        {
            TStreamListener L(Server.Port(), "/ref.mp3", true);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const auto T0 = TClock::now();
            TTestProcess Ff;
            Ff.Start(Server.FFmpegSourceArgs({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"},
                                             "/ref.mp3"),
                     Data.File("ff.txt"));
            Ref.push_back(FirstByteAfter(L, T0));
            Ff.Kill();
        }
        Server.WaitForMount("/nothing", 500);
    }
    const double A = Median(Ours), B = Median(Ref);
    std::printf("P3 start to air (test tone, Icecast, median of %d): ridizidaze %.3f s, bare FFmpeg %.3f s, "
                "ratio %.2f (goal: <= 0.6 s)\n",
                Rounds, A, B, B > 0 ? A / B : 0.0);
    return A > 0 && A <= 0.6 ? 0 : 1;
}
