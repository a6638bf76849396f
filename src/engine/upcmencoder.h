// One output's encoder: a single FFmpeg that lives as long as the broadcast,
// reading the mixer's PCM on its standard input and writing the encoded
// stream (MP3 or AAC in ADTS) on its standard output.
//
// The mixer hands PCM over without waiting (WritePcm): a writer thread feeds
// FFmpeg from a bounded queue, so an encoder that stops reading loses PCM
// (counted) instead of holding the mixer up. A reader thread hands every
// chunk of the encoded stream to OnBytes as it comes (the connection's pump,
// recording).
#pragma once

#include "engine/upcmplayout.h"
#include "platform/uprocess.h"
#include "profile/uconfig.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

// The FFmpeg arguments of an encoder of raw PCM of Format on standard input
// to the profile's codec and bitrate on standard output.
std::vector<std::string> PcmEncoderArgs(const TStreamProfile& Profile, const TPcmFormat& Format);

// The codec options and the output format of the profile, for FFmpeg lines
// that encode for it (bitrate, MP3 or AAC in ADTS), ending before the output.
std::vector<std::string> ProfileCodecArgs(const TStreamProfile& Profile);

class TPcmEncoder final : public TPcmSink {
  public:
    using TBytesHandler = std::function<void(const char* Data, size_t Count)>;

    // MaxQueueMs: PCM held for the encoder at most.
    TPcmEncoder(const TPcmFormat& Format, int MaxQueueMs = 2000);
    // Ends both threads and kills FFmpeg.
    ~TPcmEncoder() override;
    TPcmEncoder(const TPcmEncoder&) = delete;
    TPcmEncoder& operator=(const TPcmEncoder&) = delete;

    // Set before Start; called on the reader thread.
    TBytesHandler OnBytes;

    // Starts FFmpegExe with Args (PcmEncoderArgs); false with Err set when it
    // does not start.
    bool Start(const std::string& FFmpegExe, const std::vector<std::string>& Args, std::string& Err);
    void Stop();

    void WritePcm(const int16_t* Samples, size_t Frames) override;

    // FFmpeg runs and its output has not ended.
    bool Running() const { return FRunning.load(); }
    // FFmpeg's last error lines.
    std::string ErrorText() const;
    uint64_t BytesOut() const { return FBytesOut.load(); }
    uint64_t DroppedFrames() const { return FDropped.load(); }
    pid_t Pid() const { return FProcess.Pid(); }

  private:
    void Write(std::stop_token Stop);
    void Read(std::stop_token Stop);

    const TPcmFormat FFormat;
    const size_t FMaxQueueBytes;
    TChildProcess FProcess;
    mutable std::mutex FLock;
    std::condition_variable_any FHasPcm;
    std::deque<std::string> FQueue;
    size_t FQueued = 0;
    std::string FErrText;
    std::atomic<bool> FRunning{false};
    std::atomic<uint64_t> FBytesOut{0};
    std::atomic<uint64_t> FDropped{0};
    std::jthread FWriter;
    std::jthread FReader;
};
