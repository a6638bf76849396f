// P2, effect to air: from POST /api/effects/play to the effect's first
// samples in the encoder's output, over 20 presses of an effect pad on a
// station on air with the player source, and whether those effects change the
// stream's pace. One more effect, a file no pad holds (decoded as it plays),
// shows the time without the decoded pads.
//
// The station runs in this process (engine and control server, the player's
// file supplied here) and goes on air through the SHOUTcast pump to a small
// server of the benchmark that stamps every byte's arrival. The received MP3
// is decoded afterwards; each effect's onset (its 1 kHz tone over the 440 Hz
// music) is found in the samples and placed on the arrival clock. The
// stream's own delay is taken out: a sample counts as on air when the
// stream's fastest delivery of the run would have brought it.
//
// Reference, measured in the same run: a bare FFmpeg decoding the same
// effect file, from its start to its first sample on standard output.
#include "engine/ustreamer.h"
#include "platform/upaths.h"
#include "platform/uprocess.h"
#include "profile/uconfig.h"
#include "server/uwebserver.h"
#include "support/audio.h"
#include "support/http.h"
#include "support/listener.h"
#include "support/procs.h"
#include "support/program.h"
#include "support/pulse.h"
#include "support/tempdir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;
double Now() {
    return std::chrono::duration<double>(TClock::now().time_since_epoch()).count();
}

constexpr int Rate = 48000;
constexpr int Bitrate = 128;
// MP3 at 48 kHz and 128 kbit/s: every frame is 384 bytes and 1152 samples.
constexpr double FrameBytes = 144.0 * Bitrate * 1000 / Rate;
constexpr int Effects = 20;

// A SHOUTcast v1 server that accepts the source and stamps what arrives.
class TStampServer {
  public:
    TStampServer() {
        FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t Len = sizeof A;
        bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A);
        listen(FListen, 4);
        getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &Len);
        FPort = ntohs(A.sin_port);
        FThread = std::jthread([this](std::stop_token S) { Run(S); });
    }
    ~TStampServer() {
        FThread.request_stop();
        FThread.join();
        close(FListen);
    }
    int Port() const { return FPort; }
    struct TStamp {
        double Time;
        size_t Bytes; // stream bytes received up to then
    };
    std::vector<TStamp> Stamps() {
        std::lock_guard<std::mutex> L(FLock);
        return FStamps;
    }
    std::string Stream() {
        std::lock_guard<std::mutex> L(FLock);
        return FStream;
    }

  private:
    void Run(std::stop_token Stop) {
        pollfd P{FListen, POLLIN, 0};
        while (!Stop.stop_requested() && poll(&P, 1, 50) <= 0) {
        }
        if (Stop.stop_requested()) return;
        const int Fd = accept(FListen, nullptr, nullptr);
        std::string Head;
        bool Answered = false, InStream = false;
        char Buf[65536];
        while (!Stop.stop_requested()) {
            pollfd C{Fd, POLLIN, 0};
            if (poll(&C, 1, 50) <= 0) continue;
            const ssize_t N = recv(Fd, Buf, sizeof Buf, 0);
            const double T = Now();
            if (N <= 0) break;
            if (InStream) {
                std::lock_guard<std::mutex> L(FLock);
                FStream.append(Buf, static_cast<size_t>(N));
                FStamps.push_back({T, FStream.size()});
                continue;
            }
            Head.append(Buf, static_cast<size_t>(N));
            if (!Answered && Head.find('\n') != std::string::npos) {
                const std::string Ok = "OK2\r\nicy-caps:11\r\n\r\n";
                send(Fd, Ok.data(), Ok.size(), MSG_NOSIGNAL);
                Answered = true;
                Head.erase(0, Head.find('\n') + 1);
            }
            const size_t End = Head.find("\n\n");
            if (Answered && End != std::string::npos) {
                InStream = true;
                std::lock_guard<std::mutex> L(FLock);
                FStream = Head.substr(End + 2);
                FStamps.push_back({T, FStream.size()});
            }
        }
        close(Fd);
    }

    int FListen = -1, FPort = 0;
    std::mutex FLock;
    std::vector<TStamp> FStamps;
    std::string FStream;
    std::jthread FThread;
};

// Seconds from a bare FFmpeg's start to its first decoded sample of Path.
double BareFFmpegFirstSample(const std::string& Path) {
    TProcessOptions O;
    O.Out = TStdio::Pipe;
    const double T0 = Now();
    TChildProcess P =
        TChildProcess::Start("ffmpeg",
                             {"-hide_banner", "-nostats", "-loglevel", "error", "-i", Path, "-vn", "-f",
                              "s16le", "-ac", "2", "-ar", std::to_string(Rate), "pipe:1"},
                             O);
    P.WaitReadable(TPipe::Stdout, 10000);
    return Now() - T0;
}

double Median(std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return V.empty() ? 0 : V[V.size() / 2];
}

} // namespace

int main() {
    TTempDir Data, Files;
    SetDataFolder(Data.Path());
    TPulseServer Pulse("ridizidaze_bench"); // the studio's output for the pads' studio half
    const std::string Track = Files.File("music.wav"), Effect = Files.File("effect.wav"),
                      Unpadded = Files.File("no-pad.wav");
    MakeTone(Track, 440, 30 + Effects * 1.6);
    MakeTone(Effect, 1000, 0.5);
    MakeTone(Unpadded, 1000, 0.5);

    TStampServer Air;
    TStreamConfig Config;
    Config.Update([&](TStreamProfile& P) {
        P.ServerType = stShoutcast1;
        P.Host = "127.0.0.1";
        P.Port = Air.Port();
        P.Password = "bench";
        P.AudioSource = "player";
        P.TestTone = false;
        P.Codec = acMP3;
        P.Bitrate = Bitrate;
        P.SampleRate = Rate;
        P.Channels = 2;
        P.FadeSec = 0;
    });
    TStreamEngine Engine(Config);
    Engine.OnGetPlayerFile = [&](TStreamEngine*) { return Track; };
    TRuviaHttpServer Server(&Config, &Engine, nullptr, nullptr, nullptr, 0);
    Server.Start();
    // The pad, set as the UI sets it.
    const bool Up = WaitUntil([&] { return Server.Listening(); }, 5000);
    const int HttpPort = Server.Port();
    const bool PadSet = Up && HttpRequest(HttpPort, "POST", "/api/effects/set",
                                          "{\"id\":\"1\",\"path\":\"" + JsonEscape(Effect) + "\"}")
                                      .Body.rfind("{\"ok\":true", 0) == 0;
    if (!PadSet || !Engine.Start()) {
        std::fprintf(stderr, "bench effects: the station did not go on air: %s\n",
                     Engine.LastError().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));

    std::vector<double> Posts, Reference;
    for (int I = 0; I <= Effects; ++I) {
        Reference.push_back(BareFFmpegFirstSample(Effect));
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + 137 * (I % 5)));
        const std::string Body =
            I < Effects ? "{\"id\":\"1\"}" : "{\"path\":\"" + JsonEscape(Unpadded) + "\"}";
        const double T = Now();
        const THttpReply R = HttpRequest(HttpPort, "POST", "/api/effects/play", Body);
        if (R.Body.rfind("{\"ok\":true", 0) != 0) {
            std::fprintf(stderr, "bench effects: %s\n", R.Body.c_str());
            return 1;
        }
        Posts.push_back(T);
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto Stamps = Air.Stamps();
    const std::string Mp3 = Air.Stream();
    Engine.Stop();
    Server.Stop();

    // Decode what went on air.
    const std::string Mp3File = Files.File("air.mp3"), Pcm = Files.File("air.raw");
    WriteFileText(Mp3File, Mp3);
    if (RunToEnd("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "mp3", "-i", Mp3File, "-ac", "1",
                            "-f", "s16le", "-y", Pcm}) != 0) {
        std::fprintf(stderr, "bench effects: the stream could not be decoded\n");
        return 1;
    }
    const std::string Raw = ReadFileText(Pcm);
    std::vector<int16_t> S(Raw.size() / 2);
    std::memcpy(S.data(), Raw.data(), S.size() * 2);

    // The stream's clock: a byte's audio position against its arrival; the
    // fastest delivery after the first second is the stream's own delay.
    auto Position = [](size_t Bytes) { return Bytes / FrameBytes * 1152.0 / Rate; };
    double Offset = 1e18, OffsetFirst = 1e18, OffsetLast = 1e18;
    const double Begin = Stamps.front().Time, End = Stamps.back().Time;
    for (const auto& St : Stamps) {
        if (St.Time < Begin + 1) continue;
        const double Off = St.Time - Position(St.Bytes);
        Offset = std::min(Offset, Off);
        if (St.Time < Begin + 6) OffsetFirst = std::min(OffsetFirst, Off);
        if (St.Time > End - 5) OffsetLast = std::min(OffsetLast, Off);
    }

    // Each effect's onset: the first 10 ms window after its request where the
    // 1 kHz tone stands out.
    const size_t Window = Rate / 100;
    std::vector<double> Latency;
    for (double T : Posts) {
        size_t From = static_cast<size_t>(std::max(0.0, (T - Offset) * Rate));
        From -= From % Window;
        for (size_t W = From; W + Window <= S.size(); W += Window)
            if (ToneLevel(S, Rate, 1000, W, Window) > 1000) {
                Latency.push_back(Offset + static_cast<double>(W) / Rate - T);
                break;
            }
    }
    if (Latency.size() != Posts.size()) {
        std::fprintf(stderr, "bench effects: %zu of %zu effects found on air\n", Latency.size(),
                     Posts.size());
        return 1;
    }
    const double ColdMs = Latency.back() * 1000;
    Latency.pop_back();
    const double P2 = Median(Latency) * 1000,
                 Worst = *std::max_element(Latency.begin(), Latency.end()) * 1000;
    const double Ref = Median(Reference) * 1000;
    // The pace after the first second (the pump's first block carries what the
    // encoder made before the connection).
    const auto Settled =
        std::find_if(Stamps.begin(), Stamps.end(), [&](const auto& St) { return St.Time >= Begin + 1; });
    const double Pace = Position(Stamps.back().Bytes - Settled->Bytes) / (End - Settled->Time);
    std::printf(
        "P2 effect to air (POST /api/effects/play -> first samples in the encoder's output, stream "
        "delay taken out), %d effects: median %.0f ms, worst %.0f ms (goal <= 100 ms, limit 300 ms)\n",
        Effects, P2, Worst);
    std::printf(
        "first press of the pad (its file made ready when the bus started): %.0f ms; presses after it: "
        "median %.0f ms\n",
        Latency.front() * 1000, Median({Latency.begin() + 1, Latency.end()}) * 1000);
    std::printf("an effect no pad holds (decoded as it plays): %.0f ms\n", ColdMs);
    std::printf("reference: bare FFmpeg, start to first decoded sample of the same file: median %.0f ms\n",
                Ref);
    std::printf("ratio P2 / reference: %.2f\n", Ref > 0 ? P2 / Ref : 0.0);
    std::printf(
        "stream pace over %.1f s with the effects: %.4f x real time; delay drift first 5 s -> last 5 s: "
        "%+.0f ms\n",
        End - Begin, Pace, (OffsetLast - OffsetFirst) * 1000);
    return 0;
}
