// One output's long-lived encoder: PCM in through a bounded queue, the encoded
// stream out to a handler.
#include "engine/upcmencoder.h"

#include <chrono>

namespace {

// Bound on the stored FFmpeg stderr text, in bytes; the oldest text is dropped first.
constexpr size_t MaxErrText = 2000;

} // namespace

std::vector<std::string> ProfileCodecArgs(const TStreamProfile& P) {
    const std::string Bitrate = std::to_string(P.Bitrate) + "k";
    if (P.Codec == acAAC) return {"-c:a", "aac", "-b:a", Bitrate, "-profile:a", "aac_low", "-f", "adts"};
    // Any codec other than AAC gets MP3, with no Xing header and no ID3v2 tag written.
    return {"-c:a", "libmp3lame", "-b:a", Bitrate, "-write_xing", "0", "-id3v2_version", "0", "-f", "mp3"};
}

std::vector<std::string> PcmEncoderArgs(const TStreamProfile& Profile, const TPcmFormat& Format) {
    std::vector<std::string> Args = QuietFFmpegArgs();
    const auto Raw = RawPcmArgs(Format);
    Args.insert(Args.end(), Raw.begin(), Raw.end());
    Args.insert(Args.end(), {"-i", "pipe:0"});
    const auto Codec = ProfileCodecArgs(Profile);
    Args.insert(Args.end(), Codec.begin(), Codec.end());
    // Each encoded frame goes out as soon as it is made.
    Args.insert(Args.end(), {"-flush_packets", "1", "pipe:1"});
    return Args;
}

TPcmEncoder::TPcmEncoder(const TPcmFormat& Format, int MaxQueueMs)
    : FFormat(Format), FMaxQueueBytes(Format.FramesOfMs(MaxQueueMs) * Format.FrameBytes()) {}

TPcmEncoder::~TPcmEncoder() {
    Stop();
}

bool TPcmEncoder::Start(const std::string& FFmpegExe, const std::vector<std::string>& Args,
                        std::string& Err) {
    TProcessOptions PO;
    PO.In = TStdio::Pipe;
    PO.Out = TStdio::Pipe;
    PO.Err = TStdio::Pipe;
    FProcess = TChildProcess::Start(FFmpegExe, Args, PO, &Err);
    // A failed start that left no message gets a default one.
    if (!FProcess.Valid()) {
        if (Err.empty()) Err = "FFmpeg nao iniciou";
        return false;
    }
    // FRunning is set before the threads start, since WritePcm drops everything while it is false.
    FRunning.store(true);
    FWriter = std::jthread([this](std::stop_token Stop) { Write(Stop); });
    FReader = std::jthread([this](std::stop_token Stop) { Read(Stop); });
    return true;
}

void TPcmEncoder::Stop() {
    FWriter.request_stop();
    FReader.request_stop();
    // The encoder is killed before the threads are joined, so that a writer
    // or reader still in a pipe call returns.
    FProcess.Kill();
    if (FWriter.joinable()) FWriter.join();
    if (FReader.joinable()) FReader.join();
    // Both threads have ended, so nothing can set FRunning again and WritePcm drops from here on.
    FRunning.store(false);
}

void TPcmEncoder::WritePcm(const int16_t* Samples, size_t Frames) {
    const size_t Bytes = Frames * FFormat.FrameBytes();
    {
        std::lock_guard<std::mutex> L(FLock);
        // A block that would push the queue past its cap is dropped whole and counted in frames,
        // as is any block while not running.
        if (!FRunning.load() || FQueued + Bytes > FMaxQueueBytes) {
            FDropped.fetch_add(Frames);
            return;
        }
        // The samples are copied, so the caller may reuse its buffer once this returns.
        FQueue.emplace_back(reinterpret_cast<const char*>(Samples), Bytes);
        FQueued += Bytes;
    }
    // Notified after the lock is released, so the writer wakes without contending for it.
    FHasPcm.notify_one();
}

void TPcmEncoder::Write(std::stop_token Stop) {
    for (;;) {
        std::string Chunk;
        {
            std::unique_lock<std::mutex> L(FLock);
            // Returns false only when a stop is requested and the queue is empty; chunks still
            // queued at a stop are written first.
            if (!FHasPcm.wait(L, Stop, [&] { return !FQueue.empty(); })) return;
            Chunk = std::move(FQueue.front());
            FQueue.pop_front();
            FQueued -= Chunk.size();
        }
        // A failed write marks the encoder not running, so the output reports failure and new PCM
        // is dropped.
        if (!FProcess.WriteAll(Chunk.data(), Chunk.size())) {
            FRunning.store(false);
            return;
        }
    }
}

void TPcmEncoder::Read(std::stop_token Stop) {
    char Buf[16384];
    // Reads stderr only while bytes are waiting, so it never blocks the stdout loop.
    const auto DrainErrors = [&] {
        while (FProcess.BytesAvailable(TPipe::Stderr) > 0) {
            const long N = FProcess.ReadSome(TPipe::Stderr, Buf, sizeof Buf);
            if (N <= 0) break;
            std::lock_guard<std::mutex> L(FLock);
            FErrText.append(Buf, static_cast<size_t>(N));
            if (FErrText.size() > MaxErrText) FErrText.erase(0, FErrText.size() - MaxErrText);
        }
    };
    while (!Stop.stop_requested()) {
        DrainErrors();
        // Waits at most 200 ms, so stderr is drained and a stop request is seen even when no
        // output comes.
        if (!FProcess.WaitReadable(TPipe::Stdout, 200, Stop)) continue;
        const long N = FProcess.ReadSome(TPipe::Stdout, Buf, sizeof Buf);
        if (N > 0) {
            FBytesOut.fetch_add(static_cast<uint64_t>(N));
            if (OnBytes) OnBytes(Buf, static_cast<size_t>(N));
            continue;
        }
        // A zero read means FFmpeg closed its output; the loop ends and the encoder is marked not
        // running.
        if (N == 0) break; // its output ended
    }
    // A last drain keeps FFmpeg's final error lines for ErrorText.
    DrainErrors();
    FRunning.store(false);
}

std::string TPcmEncoder::ErrorText() const {
    std::lock_guard<std::mutex> L(FLock);
    return FErrText;
}
