// R3 soak (long; not part of the tests): the real program (headless) plays a
// playlist of 1 s tracks on air on a real icecast2, one connection, until it
// has made BENCH_CHANGES track changes (default 1000). Every 10 s a line:
// changes so far, the program's open file descriptors and resident memory,
// the byte counter of its status document. Goals: descriptors within +-2 of
// what they were at the start (every encoder and studio monitor holds pipes
// and a bus connection, and one to three of them run depending on the moment,
// so the lowest and the highest count of the last 20 samples are compared
// with those of the first 20), memory growth under 5 MB, the byte
// counter never going back, still on air at the end with one listener
// connection throughout. Reference: the same figures at the first sample.
#include "support/http.h"
#include "support/icecast.h"
#include "support/procs.h"
#include "support/procstat.h"
#include "support/program.h"
#include "support/streamlistener.h"
#include "support/tempdir.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

const char* const CPassword = "bench-secret";

int CountOf(const std::string& Text, const std::string& Needle) {
    int N = 0;
    for (size_t P = Text.find(Needle); P != std::string::npos; P = Text.find(Needle, P + 1))
        ++N;
    return N;
}

// The integer after "Key": in a JSON document; -1 when absent.
long long JsonNumber(const std::string& Doc, const std::string& Key) {
    const size_t P = Doc.find("\"" + Key + "\":");
    return P == std::string::npos ? -1 : std::atoll(Doc.c_str() + P + Key.size() + 3);
}

} // namespace

int main() {
    const int Changes = std::getenv("BENCH_CHANGES") ? std::atoi(std::getenv("BENCH_CHANGES")) : 1000;
    TTempDir Data;
    TIcecastServer Server(TIcecastOptions{CPassword, "admin-pw", false, 0});
    std::string Items;
    for (int I = 0; I < 6; ++I) {
        const std::string File = Data.File("t" + std::to_string(I) + ".mp3");
        RunToEnd("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                            "sine=frequency=" + std::to_string(300 + 100 * I) + ":sample_rate=44100", "-t",
                            "1", "-c:a", "libmp3lame", "-b:a", "128k", "-y", File});
        Items += std::string(I ? ",\r\n" : "") + "    {\"path\":\"" + File + "\",\"title\":\"t" +
                 std::to_string(I) + "\",\"artist\":\"\",\"duration\":1}";
    }
    WriteFileText(Data.File("ridizidaze-playlist.json"),
                  "{\r\n  \"index\": 0,\r\n  \"items\": [\r\n" + Items + "\r\n  ]\r\n}\r\n");
    WriteFileText(Data.File("ridizidaze.ini"),
                  "[Server]\r\nType=Icecast2\r\nHost=127.0.0.1\r\nPort=" + std::to_string(Server.Port()) +
                      "\r\nUsername=source\r\nPassword=" + CPassword +
                      "\r\nMount=/soak.mp3\r\n[Audio]\r\nTestTone=0\r\nBitrate=128\r\nSampleRate=44100\r\n"
                      "Channels=2\r\n[App]\r\nAudioSource=player\r\nAutoStartStream=1\r\nReconnect=1\r\n"
                      "FadeSec=0\r\n");

    const int Port = FreeLoopbackPort(11);
    TStreamListener Ear(Server.Port(), "/soak.mp3", true);
    TProgram Program(RIDIZIDAZE_BINARY,
                     {"--headless", "--data-dir", Data.Path(), "--port", std::to_string(Port)});
    const std::string EngineLog = Data.File("ridizidaze-log.txt");
    auto ChangesMade = [&] { return CountOf(ReadFileText(EngineLog), "Troca de faixa OK."); };
    if (!WaitUntil([&] { return Server.MountLive("/soak.mp3") && ChangesMade() >= 2; }, 30000)) {
        std::printf("not on air: %s\n", ReadFileText(EngineLog).c_str());
        return 1;
    }
    std::printf("R3 soak: %d track changes of 1 s tracks on one connection (effects bus on)\n", Changes);
    const auto Began = std::chrono::steady_clock::now();
    const int Fds0 = OpenFds(Program.Pid());
    const size_t Helpers0 = Descendants(Program.Pid()).size();
    const long Rss0 = RssKiB(Program.Pid());
    long long LastBytes = -1;
    bool Monotonic = true, OnAir = true;
    std::vector<int> FdSamples;
    long Rss = Rss0, RssMax = Rss0;
    int Made = ChangesMade();
    std::printf("  start: %d changes, fds %d with %zu helpers, RSS %.1f MiB\n", Made, Fds0, Helpers0,
                static_cast<double>(Rss0) / 1024);
    std::fflush(stdout);
    // A change takes about a second; generous room for a loaded machine.
    const auto Limit = std::chrono::seconds(Changes * 2 + 120);
    while (Made < Changes && std::chrono::steady_clock::now() - Began < Limit && !Ear.Ended()) {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        Made = ChangesMade();
        const int Fds = OpenFds(Program.Pid());
        const size_t Helpers = Descendants(Program.Pid()).size();
        Rss = RssKiB(Program.Pid());
        FdSamples.push_back(Fds);
        RssMax = std::max(RssMax, Rss);
        const THttpReply R = HttpGet(Port, "/api/status");
        const long long Bytes = JsonNumber(R.Body, "bytes");
        if (Bytes < LastBytes) Monotonic = false;
        LastBytes = std::max(LastBytes, Bytes);
        OnAir = R.Body.find("\"live\":true") != std::string::npos;
        const double Sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - Began).count();
        std::printf("  %6.0f s: %4d changes, fds %d with %zu helpers, RSS %.1f MiB, bytes %lld%s\n", Sec,
                    Made, Fds, Helpers, static_cast<double>(Rss) / 1024, Bytes, OnAir ? "" : " (NOT LIVE)");
        std::fflush(stdout);
    }
    const bool StillOnAir = OnAir && Server.MountLive("/soak.mp3") && !Ear.Ended();
    Program.Signal(SIGTERM);
    Program.WaitExit(10000);
    Ear.Join();
    const double Growth = static_cast<double>(RssMax - Rss0) / 1024;
    const size_t N = std::min<size_t>(20, FdSamples.size() / 2);
    const auto First = std::minmax_element(FdSamples.begin(), FdSamples.begin() + static_cast<long>(N));
    const auto Last = std::minmax_element(FdSamples.end() - static_cast<long>(N), FdSamples.end());
    const bool FdsSteady =
        N > 0 && std::abs(*Last.first - *First.first) <= 2 && std::abs(*Last.second - *First.second) <= 2;
    std::printf("  %d changes; fds of the first %zu samples %d .. %d, of the last %d .. %d (goal within "
                "+-2); RSS growth "
                "%.2f MiB (first "
                "sample %.1f MiB; goal < 5 MB); byte counter %s; %s; listener connections %d, longest pause "
                "%.3f s\n",
                Made, N, N ? *First.first : 0, N ? *First.second : 0, N ? *Last.first : 0,
                N ? *Last.second : 0, Growth, static_cast<double>(Rss0) / 1024,
                Monotonic ? "monotonic" : "WENT BACK", StillOnAir ? "still on air" : "NOT ON AIR",
                Ear.Connections, Ear.MaxGapSec);
    const bool Ok = Made >= Changes && FdsSteady && Growth * 1.048576 < 5 && Monotonic && StillOnAir &&
                    Ear.Connections == 1;
    return Ok ? 0 : 1;
}
