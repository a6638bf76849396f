// One output of the broadcast: the connection to its server and the encoder
// that feeds it, both living as long as the broadcast.
//
// Start opens the connection first (the server accepts the source), then
// starts the encoder, whose bytes go to the connection's pump and to the byte
// observer. The encoder is the mixer's sink for this output.
#pragma once

#include "engine/upcmencoder.h"
#include "engine/usourcepump.h"

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

class TOnAirOutput {
  public:
    TOnAirOutput() = default;
    // Ends the encoder, then the connection.
    ~TOnAirOutput();
    TOnAirOutput(const TOnAirOutput&) = delete;
    TOnAirOutput& operator=(const TOnAirOutput&) = delete;

    // Set before Start: sees every byte of the encoded stream (recording);
    // called on the encoder's reader thread.
    std::function<void(const char* Data, size_t Count)> OnBytes;

    // False with Err set (the server's refusal, or FFmpeg that does not start).
    bool Start(const TStreamProfile& Profile, const TPcmFormat& Format, const std::string& FFmpegExe,
               const TShoutLogFn& Log, std::string& Err, std::stop_token Stop = {});
    void Stop();

    // The mixer's sink for this output (null before Start).
    std::shared_ptr<TPcmEncoder> Sink() const { return FEncoder; }
    // The connection or the encoder has failed.
    bool Failed() const;
    std::string Error() const;
    uint64_t BytesSent() const { return FPump ? FPump->BytesSent() : 0; }

  private:
    std::unique_ptr<TSourcePump> FPump;
    std::shared_ptr<TPcmEncoder> FEncoder;
};
