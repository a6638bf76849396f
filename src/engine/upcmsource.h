// Sources of raw PCM for the on-air mixer: signed 16-bit little-endian
// interleaved samples at the broadcast's rate and channels.
//
// A source is read by the mixer, block by block, and never blocks it: Read
// hands over what is there now (fewer frames than asked, or none, while a
// decoder is still catching up). Once a source has nothing more to give, its
// State tells why: it ended, ended before its expected length, failed or
// stalled. A source never touches anything beyond itself; what happens next
// is its owner's business.
//
// TDecoderSource is an FFmpeg decoder (a file, or a capture device) whose
// output a thread of its own reads into a bounded buffer. FFmpeg runs without
// real-time pacing: when the buffer is full the reader stops reading, the
// pipe fills and FFmpeg waits, so the mixer's reads pace it.
// TToneSource is a sine generated in the program; TMemorySource plays
// samples already in memory (an effect kept decoded).
#pragma once

#include "platform/uprocess.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

struct TPcmFormat {
    int32_t Rate = 48000;
    int32_t Channels = 2;
    size_t FrameBytes() const { return static_cast<size_t>(Channels) * sizeof(int16_t); }
    size_t FramesOfMs(int64_t Ms) const { return static_cast<size_t>(Ms * Rate / 1000); }
};

enum class TPcmSourceState {
    Playing,    // more may come (perhaps not yet)
    Ended,      // played to its end
    EndedEarly, // ended well before the length it was expected to have
    Failed,     // could not be read (missing, unreadable, undecodable)
    Stalled     // gave nothing for too long
};

// The state is final (the source gives nothing more).
inline bool SourceFinished(TPcmSourceState S) {
    return S != TPcmSourceState::Playing;
}
const char* SourceStateName(TPcmSourceState S);

class TPcmSource {
  public:
    virtual ~TPcmSource() = default;
    // Copies up to Frames frames into Out (room for Frames x channels
    // samples); returns how many. Never waits.
    virtual size_t Read(int16_t* Out, size_t Frames) = 0;
    // Playing while the source may still give frames; final once everything
    // was read.
    virtual TPcmSourceState State() = 0;
    // Why it failed, ended early or stalled (empty otherwise).
    virtual std::string Why() { return {}; }
};

// Samples in memory, played once from the start.
class TMemorySource final : public TPcmSource {
  public:
    TMemorySource(std::shared_ptr<const std::string> Pcm, const TPcmFormat& Format);
    size_t Read(int16_t* Out, size_t Frames) override;
    TPcmSourceState State() override;

  private:
    std::shared_ptr<const std::string> FPcm;
    size_t FFrameBytes;
    size_t FPos = 0; // bytes read
};

// A sine of Hz at Amplitude (full scale 1.0) on every channel, without end
// unless Frames is given.
class TToneSource final : public TPcmSource {
  public:
    TToneSource(const TPcmFormat& Format, double Hz, double Amplitude = 0.5, size_t Frames = 0);
    size_t Read(int16_t* Out, size_t Frames) override;
    TPcmSourceState State() override;

  private:
    TPcmFormat FFormat;
    double FStep;
    double FAmplitude;
    size_t FLimit; // 0: none
    size_t FDone = 0;
};

// FFmpeg's first arguments for a helper that reads no keyboard and reports
// errors only.
std::vector<std::string> QuietFFmpegArgs();
// The FFmpeg format options of raw PCM of Format (an input's or an output's).
std::vector<std::string> RawPcmArgs(const TPcmFormat& Format);

// The FFmpeg arguments that decode the file Path from StartSec on (0: from
// its start) to raw PCM of Format on standard output.
std::vector<std::string> FileDecoderArgs(const std::string& Path, double StartSec, const TPcmFormat& Format);
// The same for the PulseAudio capture source Device ("default" when empty).
std::vector<std::string> CaptureDecoderArgs(const std::string& Device, const TPcmFormat& Format);

struct TDecoderOptions {
    // Bytes of PCM read ahead of the mixer at most.
    size_t MaxBufferBytes = 1u << 20;
    // Nothing decoded for this long while the mixer waits for it: stalled.
    int StallMs = 5000;
    // The length the item is expected to have, in frames (0: unknown). Ending
    // more than EarlyMarginMs before it is an early end.
    size_t ExpectedFrames = 0;
    int EarlyMarginMs = 1000;
};

class TDecoderSource final : public TPcmSource {
  public:
    // Starts FFmpegExe with Args (FileDecoderArgs, CaptureDecoderArgs) at once.
    TDecoderSource(const std::string& FFmpegExe, const std::vector<std::string>& Args,
                   const TPcmFormat& Format, const TDecoderOptions& Options = {});
    // Ends the reader and kills the decoder when it still runs.
    ~TDecoderSource() override;
    TDecoderSource(const TDecoderSource&) = delete;
    TDecoderSource& operator=(const TDecoderSource&) = delete;

    size_t Read(int16_t* Out, size_t Frames) override;
    TPcmSourceState State() override;
    std::string Why() override;

    // Frames decoded and waiting to be read.
    size_t BufferedFrames() const;
    // Frames handed to the mixer so far.
    size_t FramesRead() const;
    // FFmpeg has given everything it will (its output ended).
    bool DecoderDone() const;
    pid_t Pid() const;

  private:
    void Run(std::stop_token Stop);
    void NoteErrorText(const char* Buf, size_t Count);

    const TPcmFormat FFormat;
    const TDecoderOptions FOptions;
    TChildProcess FProcess;
    mutable std::mutex FLock;
    std::condition_variable_any FRoom; // the mixer has read: room in the buffer
    std::string FBuffer;               // FBuffer[FHead..] waits to be read
    size_t FHead = 0;
    size_t FRead = 0;       // frames handed out
    bool FDone = false;     // the decoder's output ended (or it never started)
    int FExitCode = 0;      // once FDone
    uint64_t FLastData = 0; // tick of the last bytes decoded (or of the start)
    std::string FErrText;   // the decoder's last error lines
    std::string FStartError;
    std::jthread FThread;
};
