// Effects kept decoded for the effects bus, so that a pad is on air the moment
// it is pressed instead of after an FFmpeg decoder has started (a third of a
// second on a busy machine).
//
// Two ways in: the files of the effect pads are named with KeepReady and
// decoded in the background, one at a time, by a thread of the cache; and an
// effect the bus had to decode on demand is handed over with Keep once it has
// played. The bus takes what it needs with Find.
//
// Memory is bounded: one effect is kept only when its samples fit in
// MaxEffectBytes (a longer one is decoded on demand every time), and all of
// them together stay within MaxTotalBytes. To make room, the least recently
// played effects that are not among the pads' files go first; when the pads'
// files alone fill the cache, the rest of them are decoded on demand.
//
// A file changed since it was decoded (its size or modification time) is
// not used: it is decoded anew.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

// The FFmpeg arguments that decode Path to raw signed 16-bit little-endian
// PCM at Rate and Channels on standard output.
std::vector<std::string> EffectDecoderArgs(const std::string& Path, int32_t Rate, int32_t Channels);

class TFxEffectCache {
  public:
    // At 48 kHz stereo: about 87 s of audio per effect, about 5.8 min in all.
    static constexpr size_t DefaultMaxEffectBytes = 16u << 20;
    static constexpr size_t DefaultMaxTotalBytes = 64u << 20;

    explicit TFxEffectCache(size_t MaxEffectBytes = DefaultMaxEffectBytes,
                            size_t MaxTotalBytes = DefaultMaxTotalBytes);
    // Ends the background decoding (its decoder is killed).
    ~TFxEffectCache();
    TFxEffectCache(const TFxEffectCache&) = delete;
    TFxEffectCache& operator=(const TFxEffectCache&) = delete;

    // A file as decoded: its path, size and modification time, and the format
    // of the samples.
    struct TKey {
        std::string Path;
        int64_t Size = 0;
        int64_t Modified = 0;
        int32_t Rate = 0;
        int32_t Channels = 0;
        bool operator==(const TKey& O) const = default;
    };
    // The key of Path as it is now; false when the file cannot be read.
    static bool KeyOf(const std::string& Path, int32_t Rate, int32_t Channels, TKey& Key);

    using TPcm = std::shared_ptr<const std::string>;

    // The files to keep decoded at Rate and Channels, in order of preference
    // (replaces the previous list), decoded in the background by FFmpegExe.
    // Samples of another format are dropped. A different list calls off the
    // decoding under way; the same one again does not.
    void KeepReady(const std::vector<std::string>& Paths, int32_t Rate, int32_t Channels,
                   const std::string& FFmpegExe);
    // Ends the background decoding (a decoder in progress is killed); what is
    // decoded stays. KeepReady resumes it.
    void StopWarming();

    // The samples of Path at Rate and Channels, when they are kept and the
    // file has not changed since; null otherwise.
    TPcm Find(const std::string& Path, int32_t Rate, int32_t Channels);
    // Keeps the samples of a file decoded on demand (Key taken before it was
    // decoded); false when they are not kept (too long, or no room).
    bool Keep(const TKey& Key, std::string Pcm);

    size_t MaxEffectBytes() const { return FMaxEffectBytes; }
    size_t TotalBytes() const;
    // The background decoding has files left to look at.
    bool Warming() const;

  private:
    struct TEntry {
        TKey Key;
        TPcm Pcm;
        uint64_t LastUse = 0;
    };
    void Run(std::stop_token Stop);
    // Decodes Key's file whole; false when it cannot be decoded, is longer
    // than MaxEffectBytes, or the decoding was called off (a stop, or a round
    // other than Generation).
    bool Decode(const TKey& Key, const std::string& Exe, const std::stop_token& Stop, uint64_t Generation,
                std::string& Pcm);
    bool Cancelled(uint64_t Generation) const;
    // Under FLock.
    bool Wanted(const std::string& Path) const;
    bool InsertLocked(const TKey& Key, std::string Pcm);
    size_t EvictableLocked() const; // bytes of the effects no pad holds
    const TEntry* EntryLocked(const TKey& Key) const;

    const size_t FMaxEffectBytes;
    const size_t FMaxTotalBytes;
    mutable std::mutex FLock;
    std::condition_variable_any FWake;
    std::vector<TEntry> FEntries;
    size_t FTotal = 0;
    uint64_t FUseClock = 0;
    // What the background decoding works on.
    std::vector<std::string> FWanted;
    int32_t FRate = 0, FChannels = 0;
    std::string FExe;
    bool FWarm = false;
    uint64_t FGeneration = 0;     // a new list (or a stop) calls the current round off
    uint64_t FDoneGeneration = 0; // the round that has looked at every file
    std::vector<TKey> FFailed;    // files that cannot be decoded (or are too long) as they are now
    std::jthread FThread;
};
