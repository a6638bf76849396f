/*
 * Makes tone files with FFmpeg's lavfi sine source, records what a PulseAudio server plays through
 * an FFmpeg child that writes raw PCM to a pipe, and measures loudness. MakeTone is MakeTones with
 * one part. CaptureSink reads a fixed byte count from the child's stdout instead of trusting
 * timestamps, then drops the first quarter second. Rms measures all samples; SoundingRms measures
 * only the 50 ms blocks that are not near silence.
 */
#include "support/audio.h"

#include "platform/uclock.h"
#include "platform/uprocess.h"
#include "support/procs.h"
#include "support/pulse.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

void MakeTone(const std::string& Path, int Hz, double Seconds) {
    MakeTones(Path, {{Hz, Seconds}});
}

// Each part is its own lavfi input at 44100 Hz, and concat joins the numbered inputs in order: two
// parts give "[0][1]concat=n=2:v=0:a=1".
void MakeTones(const std::string& Path, const std::vector<std::pair<int, double>>& Parts) {
    std::vector<std::string> Args{"-hide_banner", "-nostdin", "-loglevel", "error"};
    std::string Filter;
    for (size_t I = 0; I < Parts.size(); ++I) {
        Args.insert(Args.end(), {"-f", "lavfi", "-i",
                                 "sine=frequency=" + std::to_string(Parts[I].first) +
                                     ":sample_rate=44100:duration=" + std::to_string(Parts[I].second)});
        Filter += "[" + std::to_string(I) + "]";
    }
    Filter += "concat=n=" + std::to_string(Parts.size()) + ":v=0:a=1";
    Args.insert(Args.end(), {"-filter_complex", Filter, "-y", Path});
    std::string Out;
    if (RunToEnd("ffmpeg", Args, &Out) != 0) throw std::runtime_error("tone file " + Path + ": " + Out);
}

std::vector<int16_t> CaptureSink(const TPulseServer& Pulse, double Seconds, int Rate,
                                 const std::string& Monitor) {
    TProcessOptions Opt;
    Opt.Out = TStdio::Pipe;
    Opt.Env = Pulse.Env();
    std::string Err;
    TChildProcess Rec = TChildProcess::Start("ffmpeg",
                                             {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "pulse",
                                              "-i", Monitor.empty() ? Pulse.MonitorSource() : Monitor, "-ac",
                                              "1", "-ar", std::to_string(Rate), "-f", "s16le", "pipe:1"},
                                             Opt, &Err);
    if (!Rec.Valid()) throw std::runtime_error("capture did not start: " + Err);
    // Timestamps of a live input are not reliable enough for -t: a fixed
    // amount of audio is read instead.
    const size_t Skip = static_cast<size_t>(Rate) * 2 / 4;
    const size_t Want = Skip + static_cast<size_t>(Seconds * Rate) * 2;
    std::string Pcm;
    // The capture may take up to 10 s longer than the audio it records before it counts as
    // stalled.
    const uint64_t Deadline = TickMs() + static_cast<uint64_t>(Seconds * 1000) + 10000;
    while (Pcm.size() < Want && TickMs() < Deadline) {
        char Buf[4096];
        // Reads are capped at what is still wanted; 0 means the stream ended, a negative result
        // means no data yet, so the loop waits up to 100 ms for more.
        const long Got = Rec.ReadSome(TPipe::Stdout, Buf, std::min(sizeof Buf, Want - Pcm.size()));
        if (Got == 0) break;
        if (Got > 0)
            Pcm.append(Buf, static_cast<size_t>(Got));
        else
            Rec.WaitReadable(TPipe::Stdout, 100);
    }
    Rec.Kill();
    if (Pcm.size() < Want) throw std::runtime_error("capture from the sink's monitor stalled");
    Pcm.erase(0, Skip);
    std::vector<int16_t> Samples(Pcm.size() / 2);
    std::memcpy(Samples.data(), Pcm.data(), Samples.size() * 2);
    return Samples;
}

double Rms(const std::vector<int16_t>& Samples) {
    if (Samples.empty()) return 0;
    double Sum = 0;
    for (int16_t S : Samples)
        Sum += static_cast<double>(S) * S;
    return std::sqrt(Sum / static_cast<double>(Samples.size()));
}

double SoundingRms(const std::vector<int16_t>& Samples, int Rate) {
    // Rate / 20 samples is 50 ms (400 at 8000 Hz); a partial block at the end is ignored, and a
    // Rate under 20 gives a zero block and a result of 0.
    const size_t Block = static_cast<size_t>(Rate / 20);
    double Sum = 0;
    size_t Count = 0;
    for (size_t At = 0; Block > 0 && At + Block <= Samples.size(); At += Block) {
        const std::vector<int16_t> Part(Samples.begin() + static_cast<long>(At),
                                        Samples.begin() + static_cast<long>(At + Block));
        const double R = Rms(Part);
        if (R < 50) continue;
        // Each sounding block is weighted by its length, so the result is the RMS over the
        // sounding samples alone.
        Sum += R * R * static_cast<double>(Block);
        Count += Block;
    }
    return Count == 0 ? 0 : std::sqrt(Sum / static_cast<double>(Count));
}
