// The on-air core's effects and joins, at a listener of a real icecast2: a
// player broadcast of ten 3-s items (a distinct tone each) with 20 presses of
// an effect pad kept in the cache, spread over the items. For each press, the
// time until the effect's tone reaches the listener (the server's burst on
// connect left behind); and the longest silence heard at the joins.
//
// Reference, measured in the same run: a bare FFmpeg decoding the same effect
// file, from its start to its first sample on standard output.
#include "engine/uonaircore.h"
#include "support/audio.h"
#include "support/icecast.h"
#include "support/listener.h"
#include "support/procs.h"
#include "support/program.h"
#include "support/streamlistener.h"
#include "support/tempdir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;
// Ten items of 3 s each give 30 s of player audio. Their tones, 300 + 70*I, run from 300 to 930
// Hz, so none of them collides with the 1000 Hz effect.
constexpr int Items = 10;
constexpr int Presses = 20;
// The pad's tone finds each press in the listener's windows. It also drops the effect's own runs
// when the item order is checked.
constexpr int EffectHz = 1000;

// Takes a copy and sorts it. For an even count it returns the upper middle value (size 20 gives
// index 10), and 0 when the vector is empty.
double Median(std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return V.empty() ? 0 : V[V.size() / 2];
}

// Returns the wall seconds from just before the process starts until WaitReadable returns on its
// stdout.
double BareFFmpegFirstSample(const std::string& Path) {
    TProcessOptions O;
    O.Out = TStdio::Pipe;
    const auto T0 = TClock::now();
    TChildProcess P = TChildProcess::Start("ffmpeg",
                                           {"-hide_banner", "-nostats", "-loglevel", "error", "-i", Path,
                                            "-vn", "-f", "s16le", "-ac", "2", "-ar", "44100", "pipe:1"},
                                           O);
    P.WaitReadable(TPipe::Stdout, 10000);
    return std::chrono::duration<double>(TClock::now() - T0).count();
}

// The sine is scaled to a quarter of its amplitude, and the output format follows Path's
// extension. Out only collects FFmpeg's output and is not read.
void QuietTone(const std::string& Path, int Hz, double Sec) {
    std::string Out;
    RunToEnd("ffmpeg",
             {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
              "sine=frequency=" + std::to_string(Hz) + ":sample_rate=44100:duration=" + std::to_string(Sec),
              "-af", "volume=0.25", "-y", Path},
             &Out);
}

} // namespace

int main() {
    TTempDir Dir;
    std::vector<std::string> Files;
    std::vector<int> Tones;
    for (int I = 0; I < Items; ++I) {
        Tones.push_back(300 + 70 * I);
        Files.push_back(Dir.File("t" + std::to_string(I) + ".mp3"));
        QuietTone(Files.back(), Tones.back(), 3);
    }
    const std::string Pad = Dir.File("pad.wav");
    // The 0.4 s pad is kept decoded at 44100 Hz in 2 channels. Waiting until Find returns it keeps
    // decoding out of the first press's latency.
    MakeTone(Pad, EffectHz, 0.4);
    TFxEffectCache Cache;
    Cache.KeepReady({Pad}, 44100, 2, "ffmpeg");
    WaitUntil([&] { return Cache.Find(Pad, 44100, 2) != nullptr; }, 10000);

    TIcecastServer Server(TIcecastOptions{"bench-pw", "admin-pw"});
    TStreamListener Listener(Server.Port(), "/bench.mp3", true);
    TStreamProfile P;
    P.ServerType = stIcecast2;
    P.Host = "127.0.0.1";
    P.Port = Server.Port();
    P.Mount = "/bench.mp3";
    P.Password = "bench-pw";
    P.Codec = acMP3;
    P.Bitrate = 128;
    P.SampleRate = 44100;
    P.Channels = 2;
    P.FadeSec = 0;
    P.AudioSource = "player";
    TOnAirCore Core;
    std::atomic<bool> Idle{false};
    // Tag carries the file index, so each item names its successor. A null After starts at index
    // 0, and an index past the last file returns no item.
    Core.Player.NextItem = [&](const TDeckItem* After) -> std::optional<TDeckItem> {
        const size_t I = After ? After->Tag + 1 : 0;
        if (I >= Files.size()) return std::nullopt;
        return TDeckItem{Files[I], 0, 3.0, I};
    };
    Core.Player.OnIdle = [&] { Idle = true; };
    std::string Err;
    if (!Core.Start(P, "ffmpeg", {}, Err)) {
        std::fprintf(stderr, "bench core_effects: %s\n", Err.c_str());
        return 1;
    }
    // Presses start only once the listener hears audio flowing, so each press time falls on a live
    // stream.
    Listener.WaitFlowing(1.0, 20000);
    std::vector<TClock::time_point> At;
    for (int I = 0; I < Presses; ++I) {
        // 20 presses 1.35 s apart span 27 s, which lies within the 30 s of items.
        std::this_thread::sleep_for(std::chrono::milliseconds(1350));
        At.push_back(TClock::now());
        Core.PlayEffect(Pad, &Cache);
    }
    // After the player goes idle, 1 s more lets the tail reach the listener before Stop ends the
    // stream.
    WaitUntil([&] { return Idle.load(); }, 60000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    Core.Stop();
    WaitUntil([&] { return Listener.Ended(); }, 10000);
    Listener.Join();

    std::vector<double> Latency;
    // These are 20 ms windows. A press whose tone is never found yields no value and is skipped,
    // so Latency may hold fewer than Presses entries.
    const auto Windows = Listener.Windows(0.02);
    for (const auto& T : At)
        if (auto S = SecondsUntilHeard(Windows, T, EffectHz)) Latency.push_back(*S);
    WriteFileText(Dir.File("heard.mp3"), Listener.Bytes);
    const auto Heard = RecordListener(Dir.File("heard.mp3"), 120);
    // The effect's frequency is known so its runs are classified and then excluded. Consecutive
    // repeats of one tone collapse, so Order equals Tones only when every item was heard once, in
    // sequence.
    std::vector<int> Known = Tones;
    Known.push_back(EffectHz);
    std::vector<int> Order;
    for (const auto& R : ToneRuns(Heard, 16000, Known, 0.02))
        if (R.Hz != EffectHz && (Order.empty() || Order.back() != R.Hz)) Order.push_back(R.Hz);
    // The longest silence between the first and the last sound (20-ms windows).
    const size_t W = 320;
    size_t First = 0, Last = 0;
    std::vector<bool> Sounding;
    // With W = 320 samples, at the 16000 Hz rate given to ToneRuns, each window is 20 ms. A window
    // counts as sounding at RMS 300 or more.
    for (size_t I = 0; I + W <= Heard.size(); I += W)
        Sounding.push_back(
            Rms({Heard.begin() + static_cast<long>(I), Heard.begin() + static_cast<long>(I + W)}) >= 300);
    for (size_t I = 0; I < Sounding.size(); ++I)
        if (Sounding[I]) {
            if (!Last) First = I;
            Last = I;
        }
    int Silent = 0, MaxSilentMs = 0;
    for (size_t I = First; I <= Last && I < Sounding.size(); ++I) {
        // The count grows by 20 ms per silent window and resets on sound. Three silent windows
        // between sounding ones give 60 ms.
        Silent = Sounding[I] ? 0 : Silent + 20;
        MaxSilentMs = std::max(MaxSilentMs, Silent);
    }
    std::vector<double> Ref;
    // Five runs of the reference; their median is used for the ratio.
    for (int I = 0; I < 5; ++I)
        Ref.push_back(BareFFmpegFirstSample(Pad));

    // Checked before Median and max_element, which would otherwise work on an empty vector.
    if (Latency.empty()) {
        std::fprintf(stderr, "bench core_effects: no effect heard\n");
        return 1;
    }
    const double Med = Median(Latency) * 1000,
                 Worst = *std::max_element(Latency.begin(), Latency.end()) * 1000;
    std::printf(
        "effects heard at the listener: %zu of %d presses over %d items; press -> heard: median %.0f ms, "
        "worst %.0f ms (goal <= 300 ms median, 500 ms worst)\n",
        Latency.size(), Presses, Items, Med, Worst);
    // The tail starts at size*3/4. With 20 latencies that is index 15, so the median covers the
    // last five heard presses.
    std::printf("presses on the tenth item's time and after: median %.0f ms\n",
                Median({Latency.begin() + static_cast<long>(Latency.size() * 3 / 4), Latency.end()}) * 1000);
    std::printf(
        "joins: the %d items heard in order: %s; longest silence between the first and the last sound "
        "(20-ms windows): %d ms (reference: one FFmpeg concatenating the files, 0 ms); listener "
        "connections: %d\n",
        Items, Order == Tones ? "yes" : "NO", MaxSilentMs, Listener.Connections);
    std::printf(
        "reference: bare FFmpeg, start to first decoded sample of the pad: median %.0f ms; ratio %.2f\n",
        Median(Ref) * 1000, Median(Ref) > 0 ? Med / (Median(Ref) * 1000) : 0.0);
    return 0;
}
