#include "support/listener.h"

#include "support/audio.h"
#include "support/spawn.h"
#include "support/tempdir.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <sstream>
#include <stdexcept>

std::vector<int16_t> RecordListener(const std::string& Url, double Seconds, int Rate) {
    TTempDir dir;
    std::string raw = dir.File("listen.raw"), log = dir.File("ffmpeg.txt");
    std::ostringstream secs;
    secs << Seconds;
    TTestProcess ff;
    ff.Start({"ffmpeg",   "-hide_banner",
              "-nostdin", "-loglevel",
              "error",    "-rw_timeout",
              "10000000", "-i",
              Url,        "-t",
              secs.str(), "-vn",
              "-ac",      "1",
              "-ar",      std::to_string(Rate),
              "-f",       "s16le",
              "-y",       raw},
             log);
    // Real time plus time to connect and fill the decoder.
    int limitMs = static_cast<int>(Seconds * 1000) + 15000;
    bool ended = ff.Wait(limitMs);
    ff.Kill();

    std::string bytes = ReadFileText(raw);
    std::vector<int16_t> samples(bytes.size() / 2);
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    if (samples.empty())
        throw std::runtime_error("nothing recorded from " + Url + (ended ? "" : " (ffmpeg timed out)") +
                                 ":\n" + ReadFileText(log));
    return samples;
}

namespace {
// In-place iterative radix-2 FFT; A.size() is a power of two.
void Fft(std::vector<std::complex<double>>& A) {
    const size_t n = A.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) std::swap(A[i], A[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        double ang = -2 * std::numbers::pi / static_cast<double>(len);
        std::complex<double> wl(std::cos(ang), std::sin(ang));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (size_t k = 0; k < len / 2; ++k) {
                std::complex<double> u = A[i + k], v = A[i + k + len / 2] * w;
                A[i + k] = u + v;
                A[i + k + len / 2] = u - v;
                w *= wl;
            }
        }
    }
}
} // namespace

double DominantFrequency(const std::vector<int16_t>& Samples, int Rate) {
    if (Samples.size() < 256 || Rate <= 0) return 0;
    // A Hann-windowed block of at most 2^16 samples from the middle, zero-padded
    // to at least 2^16 points so bins stay narrow for short recordings.
    size_t count = std::min<size_t>(Samples.size(), 1u << 16);
    size_t first = (Samples.size() - count) / 2;
    size_t n = 1u << 16;
    std::vector<std::complex<double>> a(n);
    for (size_t i = 0; i < count; ++i) {
        double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                        static_cast<double>(count - 1));
        a[i] = w * Samples[first + i];
    }
    Fft(a);
    const double binHz = static_cast<double>(Rate) / static_cast<double>(n);
    size_t lo = static_cast<size_t>(std::ceil(50 / binHz));
    size_t hi = std::min(n / 2 - 1, static_cast<size_t>(5000 / binHz));
    size_t best = 0;
    double bestMag = 0;
    for (size_t k = std::max<size_t>(lo, 1); k <= hi; ++k) {
        double m = std::abs(a[k]);
        if (m > bestMag) {
            bestMag = m;
            best = k;
        }
    }
    if (best == 0 || bestMag <= 0) return 0;
    // Parabolic interpolation between the neighbouring bins.
    double l = std::log(std::abs(a[best - 1]) + 1e-12), c = std::log(bestMag),
           r = std::log(std::abs(a[best + 1]) + 1e-12);
    double denom = l - 2 * c + r;
    double shift = denom != 0 ? 0.5 * (l - r) / denom : 0;
    return (static_cast<double>(best) + shift) * binHz;
}

double ToneLevel(const std::vector<int16_t>& Samples, int Rate, double Hz, size_t First, size_t Count) {
    if (First >= Samples.size() || Rate <= 0) return 0;
    Count = std::min(Count, Samples.size() - First);
    if (Count == 0) return 0;
    const double W = 2 * std::numbers::pi * Hz / Rate;
    const double Coeff = 2 * std::cos(W);
    double S1 = 0, S2 = 0;
    for (size_t I = 0; I < Count; ++I) {
        const double S = Samples[First + I] + Coeff * S1 - S2;
        S2 = S1;
        S1 = S;
    }
    const double Power = S1 * S1 + S2 * S2 - Coeff * S1 * S2;
    return 2 * std::sqrt(std::max(0.0, Power)) / static_cast<double>(Count);
}

std::vector<double> ToneLevels(const std::vector<int16_t>& Samples, int Rate, double Hz, int WindowMs) {
    const size_t Window = static_cast<size_t>(Rate) * static_cast<size_t>(WindowMs) / 1000;
    std::vector<double> Out;
    for (size_t First = 0; Window > 0 && First + Window <= Samples.size(); First += Window)
        Out.push_back(ToneLevel(Samples, Rate, Hz, First, Window));
    return Out;
}

std::vector<TToneRun> ToneRuns(const std::vector<int16_t>& Samples, int Rate, const std::vector<int>& Known,
                               double WindowSec, int* MaxSilentMs) {
    std::vector<TToneRun> Out;
    const size_t N = static_cast<size_t>(Rate * WindowSec);
    const int WindowMs = static_cast<int>(WindowSec * 1000 + 0.5);
    int Silent = 0, MaxSilent = 0;
    for (size_t I = 0; N > 0 && I + N <= Samples.size(); I += N) {
        const std::vector<int16_t> W(Samples.begin() + static_cast<long>(I),
                                     Samples.begin() + static_cast<long>(I + N));
        if (Rms(W) < 300) {
            if (!Out.empty()) MaxSilent = std::max(MaxSilent, WindowMs * ++Silent);
            continue;
        }
        Silent = 0;
        const double F = DominantFrequency(W, Rate);
        for (int Hz : Known)
            if (std::fabs(F - Hz) <= 30) {
                if (Out.empty() || Out.back().Hz != Hz) Out.push_back({Hz, 0, static_cast<double>(I) / Rate});
                Out.back().Seconds += WindowSec;
                break;
            }
    }
    if (MaxSilentMs) *MaxSilentMs = MaxSilent;
    return Out;
}

std::vector<int> ToneOrder(const std::vector<TToneRun>& Runs) {
    std::vector<int> Out;
    for (const TToneRun& R : Runs)
        Out.push_back(R.Hz);
    return Out;
}
