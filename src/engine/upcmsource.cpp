// PCM sources: samples in memory, a generated tone, an FFmpeg decoder.
#include "engine/upcmsource.h"

#include "base/ustrutil.h"
#include "base/utext.h"
#include "platform/uclock.h"
#include "platform/upaths.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

namespace {

// The decoder's error text kept for Why: its last lines, at most this long.
constexpr size_t MaxErrText = 2000;

std::string FormatArg(double Sec) {
    return FormatText("%.3f", Sec);
}

std::vector<std::string> PcmOutputArgs(const TPcmFormat& F) {
    std::vector<std::string> Args{"-vn", "-sn", "-dn"};
    const auto Raw = RawPcmArgs(F);
    Args.insert(Args.end(), Raw.begin(), Raw.end());
    Args.push_back("pipe:1");
    return Args;
}

} // namespace

std::vector<std::string> QuietFFmpegArgs() {
    return {"-nostdin", "-hide_banner", "-nostats", "-loglevel", "error"};
}

std::vector<std::string> RawPcmArgs(const TPcmFormat& F) {
    return {"-f", "s16le", "-ar", std::to_string(F.Rate), "-ac", std::to_string(F.Channels)};
}

const char* SourceStateName(TPcmSourceState S) {
    switch (S) {
    case TPcmSourceState::Playing:
        return "playing";
    case TPcmSourceState::Ended:
        return "ended";
    case TPcmSourceState::EndedEarly:
        return "ended early";
    case TPcmSourceState::Failed:
        return "failed";
    case TPcmSourceState::Stalled:
        return "stalled";
    }
    return "?";
}

// ---- TMemorySource ----

TMemorySource::TMemorySource(std::shared_ptr<const std::string> Pcm, const TPcmFormat& Format)
    : FPcm(std::move(Pcm)), FFrameBytes(Format.FrameBytes()) {}

size_t TMemorySource::Read(int16_t* Out, size_t Frames) {
    if (!FPcm) return 0;
    const size_t Left = (FPcm->size() - FPos) / FFrameBytes;
    const size_t N = std::min(Frames, Left);
    std::memcpy(Out, FPcm->data() + FPos, N * FFrameBytes);
    FPos += N * FFrameBytes;
    return N;
}

TPcmSourceState TMemorySource::State() {
    const bool More = FPcm && (FPcm->size() - FPos) >= FFrameBytes;
    return More ? TPcmSourceState::Playing : TPcmSourceState::Ended;
}

// ---- TToneSource ----

TToneSource::TToneSource(const TPcmFormat& Format, double Hz, double Amplitude, size_t Frames)
    : FFormat(Format), FStep(2 * std::numbers::pi * Hz / Format.Rate),
      FAmplitude(std::clamp(Amplitude, 0.0, 1.0)), FLimit(Frames) {}

size_t TToneSource::Read(int16_t* Out, size_t Frames) {
    const size_t N = FLimit ? std::min(Frames, FLimit - FDone) : Frames;
    for (size_t I = 0; I < N; ++I) {
        // The phase from the frame count, so that it never drifts.
        const auto V =
            static_cast<int16_t>(std::lround(32767.0 * FAmplitude * std::sin(FStep * (FDone + I))));
        for (int32_t C = 0; C < FFormat.Channels; ++C)
            *Out++ = V;
    }
    FDone += N;
    return N;
}

TPcmSourceState TToneSource::State() {
    return FLimit && FDone >= FLimit ? TPcmSourceState::Ended : TPcmSourceState::Playing;
}

// ---- Decoder arguments ----

std::vector<std::string> FileDecoderArgs(const std::string& Path, double StartSec, const TPcmFormat& Format) {
    std::vector<std::string> Args = QuietFFmpegArgs();
    if (StartSec > 0) Args.insert(Args.end(), {"-ss", FormatArg(StartSec)});
    Args.insert(Args.end(), {"-i", ExpandFileName(Path)});
    const auto Out = PcmOutputArgs(Format);
    Args.insert(Args.end(), Out.begin(), Out.end());
    return Args;
}

std::vector<std::string> CaptureDecoderArgs(const std::string& Device, const TPcmFormat& Format) {
    std::vector<std::string> Args = QuietFFmpegArgs();
    Args.insert(Args.end(), {"-f", "pulse", "-i", Device.empty() ? std::string("default") : Device});
    const auto Out = PcmOutputArgs(Format);
    Args.insert(Args.end(), Out.begin(), Out.end());
    return Args;
}

// ---- TDecoderSource ----

TDecoderSource::TDecoderSource(const std::string& FFmpegExe, const std::vector<std::string>& Args,
                               const TPcmFormat& Format, const TDecoderOptions& Options)
    : FFormat(Format), FOptions(Options) {
    TProcessOptions PO;
    PO.Out = TStdio::Pipe;
    PO.Err = TStdio::Pipe;
    std::string Err;
    FProcess = TChildProcess::Start(FFmpegExe, Args, PO, &Err);
    FLastData = TickMs();
    if (!FProcess.Valid()) {
        FDone = true;
        FExitCode = -1;
        FStartError = Err.empty() ? std::string("FFmpeg nao iniciou") : Err;
        return;
    }
    FThread = std::jthread([this](std::stop_token Stop) { Run(Stop); });
}

TDecoderSource::~TDecoderSource() {
    if (FThread.joinable()) {
        FThread.request_stop();
        FThread.join();
    }
    FProcess.Kill();
}

void TDecoderSource::NoteErrorText(const char* Buf, size_t Count) {
    std::lock_guard<std::mutex> L(FLock);
    FErrText.append(Buf, Count);
    if (FErrText.size() > MaxErrText) FErrText.erase(0, FErrText.size() - MaxErrText);
}

void TDecoderSource::Run(std::stop_token Stop) {
    std::vector<char> Buf(64 * 1024);
    char ErrBuf[4096];
    const auto DrainErrors = [&] {
        while (FProcess.BytesAvailable(TPipe::Stderr) > 0) {
            const long N = FProcess.ReadSome(TPipe::Stderr, ErrBuf, sizeof ErrBuf);
            if (N <= 0) break;
            NoteErrorText(ErrBuf, static_cast<size_t>(N));
        }
    };
    while (!Stop.stop_requested()) {
        size_t Room;
        {
            std::unique_lock<std::mutex> L(FLock);
            // Wait for the mixer to make room; the decoder waits on its full pipe meanwhile.
            FRoom.wait_for(L, Stop, std::chrono::milliseconds(100),
                           [&] { return FBuffer.size() - FHead < FOptions.MaxBufferBytes; });
            Room = FOptions.MaxBufferBytes - std::min(FOptions.MaxBufferBytes, FBuffer.size() - FHead);
        }
        if (Stop.stop_requested()) break;
        DrainErrors();
        if (Room == 0) continue;
        if (!FProcess.WaitReadable(TPipe::Stdout, 100, Stop)) continue;
        const long N = FProcess.ReadSome(TPipe::Stdout, Buf.data(), std::min(Room, Buf.size()));
        if (N > 0) {
            std::lock_guard<std::mutex> L(FLock);
            if (FHead > 0 && FHead >= FBuffer.size() / 2) {
                FBuffer.erase(0, FHead);
                FHead = 0;
            }
            FBuffer.append(Buf.data(), static_cast<size_t>(N));
            FLastData = TickMs();
            continue;
        }
        if (N < 0) continue; // nothing now
        // End of its output: the decoder has finished (or is about to).
        FProcess.WaitExit(2000);
        DrainErrors();
        const auto Code = FProcess.ExitCode();
        std::lock_guard<std::mutex> L(FLock);
        FExitCode = Code.value_or(-1);
        FDone = true;
        return;
    }
}

size_t TDecoderSource::Read(int16_t* Out, size_t Frames) {
    std::lock_guard<std::mutex> L(FLock);
    const size_t FB = FFormat.FrameBytes();
    const size_t N = std::min(Frames, (FBuffer.size() - FHead) / FB);
    std::memcpy(Out, FBuffer.data() + FHead, N * FB);
    FHead += N * FB;
    FRead += N;
    if (N > 0) FRoom.notify_all();
    return N;
}

TPcmSourceState TDecoderSource::State() {
    std::lock_guard<std::mutex> L(FLock);
    const bool Buffered = FBuffer.size() - FHead >= FFormat.FrameBytes();
    if (Buffered) return TPcmSourceState::Playing;
    if (!FDone) {
        if (TickMs() - FLastData > static_cast<uint64_t>(std::max(FOptions.StallMs, 1)))
            return TPcmSourceState::Stalled;
        return TPcmSourceState::Playing;
    }
    if (!FStartError.empty() || FRead == 0) return TPcmSourceState::Failed;
    if (FExitCode != 0) return TPcmSourceState::EndedEarly;
    if (FOptions.ExpectedFrames > 0 &&
        FRead + FFormat.FramesOfMs(FOptions.EarlyMarginMs) < FOptions.ExpectedFrames)
        return TPcmSourceState::EndedEarly;
    return TPcmSourceState::Ended;
}

std::string TDecoderSource::Why() {
    const TPcmSourceState S = State();
    std::lock_guard<std::mutex> L(FLock);
    if (!FStartError.empty()) return FStartError;
    std::string Text = TrimText(FErrText);
    switch (S) {
    case TPcmSourceState::Stalled:
        return FormatText("decoder sem dados ha %d ms", FOptions.StallMs);
    case TPcmSourceState::Failed:
        return Text.empty() ? FormatText("nada decodificado (codigo %d)", FExitCode) : Text;
    case TPcmSourceState::EndedEarly:
        return Text.empty() ? FormatText("terminou antes do fim (codigo %d)", FExitCode) : Text;
    default:
        return {};
    }
}

size_t TDecoderSource::BufferedFrames() const {
    std::lock_guard<std::mutex> L(FLock);
    return (FBuffer.size() - FHead) / FFormat.FrameBytes();
}

size_t TDecoderSource::FramesRead() const {
    std::lock_guard<std::mutex> L(FLock);
    return FRead;
}

bool TDecoderSource::DecoderDone() const {
    std::lock_guard<std::mutex> L(FLock);
    return FDone;
}

pid_t TDecoderSource::Pid() const {
    return FProcess.Pid();
}
