// The effects bus: raw PCM that the program feeds into the player's encoder
// over TCP on 127.0.0.1, mixed into the music without restarting the encoder.
//
// TFxBusFeeder listens on the bus port and writes a continuous stream of
// signed 16-bit little-endian stereo samples into every encoder connected to
// it: silence, and the samples of an effect when one was asked for. The
// stream is paced at the encoder's real-time rate with a small lead, so a new
// effect is heard at once instead of behind seconds of silence waiting in
// socket buffers. Effects kept decoded (TFxEffectCache) go on air from
// memory; others are decoded by FFmpeg as they play.
//
// Two encoders may be connected at once while a track changes (the next one
// starts before the current one ends): the older connection is the one on
// air and gets the effects, the newer one gets silence until the older one
// closes, then it is on air.
#pragma once

#include "engine/ufxcache.h"
#include "platform/uprocess.h"
#include "platform/usocket.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

// First port of the range the effects bus listens on, and the range's size.
constexpr int32_t FxBusBasePort = 18771;
constexpr int32_t FxBusPortRange = 40;

// A port for the effects bus: BasePort (FxBusBasePort when below 1024) plus
// the millisecond tick counter modulo 40, so that a new bus rarely meets the
// previous one's port still in use.
int32_t MixerPickPort(int32_t BasePort);

using TFxBusLogEvent = std::function<void(const std::string& Msg)>;

class TFxBusFeeder {
  public:
    // A port below 1024 becomes FxBusBasePort; a sample rate below 8000 becomes
    // 48000; channels are clamped to 1..2 (below 1: 2).
    // Effects are taken from Cache when it holds them (a cache of the
    // feeder's own when none is given) and handed to it once decoded.
    TFxBusFeeder(int32_t APort, int32_t ASampleRate, int32_t AChannels, std::string AFFmpegExe,
                 std::shared_ptr<TFxEffectCache> Cache = nullptr);
    // Asks the thread to end and waits for it; every connection, the
    // listening socket and an effect decoder in progress end with it.
    ~TFxBusFeeder();
    TFxBusFeeder(const TFxBusFeeder&) = delete;
    TFxBusFeeder& operator=(const TFxBusFeeder&) = delete;

    // Starts the thread, which binds and listens, then serves.
    void Start();
    void Terminate();

    // The one pending effect (a request replaces the one still waiting).
    void PlayEffect(const std::string& APath);
    // Takes the pending effect: true when there was one and its file exists.
    // A missing file is dropped with a log line.
    bool PopEffect(std::string& Path);

    // The port really listened on: when the given one is taken, the next free
    // one of the bus range is used.
    int32_t Port() const { return FPort.load(); }
    int32_t SampleRate() const { return FSampleRate; }
    int32_t Channels() const { return FChannels; }
    int32_t BytesPerSec() const { return FBytesPerSec; }
    bool ListenReady() const { return FListenReady.load(); }
    // The thread has ended (a bind failure ends it at once).
    bool Finished() const { return FFinished.load(); }
    // Encoders connected now.
    int32_t ClientCount() const { return FClientCount.load(); }
    // An effect is being played (decoded and fed to the encoder on air).
    bool EffectPlaying() const { return FEffectPlaying.load(); }

    // Set before Start; called on the feeder's thread, errors swallowed.
    TFxBusLogEvent OnLog;

    // Pacing: the feeder writes in steps of BlockMs; an encoder that has more
    // than HoldMs unread in its socket is not reading (still starting, or
    // stalled) and gets nothing more until it reads.
    static constexpr int BlockMs = 10;
    static constexpr int HoldMs = 40;

  private:
    struct TClient;
    struct TEffect;

    void Execute(std::stop_token Stop);
    bool Bind();
    void AddClient(TTcpClient Sock);
    void ServeClients(bool Terminating);
    // The next block for a client: Bytes of silence, or of the effect for the
    // client on air.
    void FeedSilence(TClient& C, size_t Bytes);
    void FeedEffect(TClient& C, size_t Bytes);
    // Takes Path's samples from the cache, or starts its decoder.
    void FeedEffectFile(const std::string& Path);
    // Tops the effect's samples up from its decoder to at least Bytes.
    void ReadDecoder(TEffect& E, size_t Bytes);
    // Sends what the client has pending; false when the connection failed.
    bool WriteAll(TClient& C);
    void CloseSock(TClient& C, bool Terminating);
    void DoLog(const std::string& Msg);

    std::atomic<int32_t> FPort;
    int32_t FSampleRate;
    int32_t FChannels;
    std::string FFmpegExe;
    std::mutex FLock; // FEffectPath
    std::string FEffectPath;
    int32_t FBytesPerSec;
    int32_t FFrameBytes;
    std::atomic<bool> FListenReady{false};
    std::atomic<bool> FFinished{false};
    std::atomic<int32_t> FClientCount{0};
    std::atomic<bool> FEffectPlaying{false};
    TTcpListener FListenSock;
    std::vector<std::unique_ptr<TClient>> FClients; // oldest (on air) first; feeder thread only
    std::unique_ptr<TEffect> FEffect;               // feeder thread only
    std::shared_ptr<TFxEffectCache> FCache;
    std::jthread FThread;
};
