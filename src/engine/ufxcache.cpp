/*
 * Keeps decoded PCM of effect files in memory, keyed by path, size, modification time and sample
 * format. KeepReady sets the wanted list and bumps FGeneration, which wakes Run. Run decodes each
 * missing file through an FFmpeg child process and stores it with InsertLocked, while Find and
 * Keep serve the bus under FLock. Entries are shared pointers, so samples handed out by Find
 * outlive their eviction.
 */
#include "engine/ufxcache.h"

#include "platform/upaths.h"
#include "platform/uprocess.h"

#include <algorithm>
#include <sys/stat.h>

std::vector<std::string> EffectDecoderArgs(const std::string& Path, int32_t Rate, int32_t Channels) {
    std::vector<std::string> Args{"-hide_banner", "-nostats", "-loglevel",
                                  "error",        "-i",       ExpandFileName(Path)};
    Args.insert(Args.end(), {"-vn", "-f", "s16le", "-ac", std::to_string(Channels), "-ar",
                             std::to_string(Rate), "pipe:1"});
    return Args;
}

bool TFxEffectCache::KeyOf(const std::string& Path, int32_t Rate, int32_t Channels, TKey& Key) {
    struct stat St {};
    if (stat(Path.c_str(), &St) != 0 || !S_ISREG(St.st_mode)) return false;
    Key.Path = Path;
    Key.Size = static_cast<int64_t>(St.st_size);
    // Size and the nanosecond modification time are part of the key, so an edited file no longer
    // matches and Find misses it.
    Key.Modified = static_cast<int64_t>(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec;
    Key.Rate = Rate;
    Key.Channels = Channels;
    return true;
}

TFxEffectCache::TFxEffectCache(size_t MaxEffectBytes, size_t MaxTotalBytes)
    : FMaxEffectBytes(MaxEffectBytes), FMaxTotalBytes(MaxTotalBytes) {
    // The thread waits on FWake until KeepReady starts a round.
    FThread = std::jthread([this](std::stop_token Stop) { Run(Stop); });
}

TFxEffectCache::~TFxEffectCache() {
    FThread.request_stop();
    if (FThread.joinable()) FThread.join();
}

void TFxEffectCache::KeepReady(const std::vector<std::string>& Paths, int32_t Rate, int32_t Channels,
                               const std::string& FFmpegExe) {
    std::lock_guard<std::mutex> L(FLock);
    // The same list again (the pads shown anew) leaves a round under way
    // alone: it looks at every file anyway.
    if (FWarm && FDoneGeneration != FGeneration && Paths == FWanted && Rate == FRate &&
        Channels == FChannels && FFmpegExe == FExe)
        return;
    FWanted = Paths;
    // A new format drops every sample of another format and clears the whole failure list.
    if (Rate != FRate || Channels != FChannels) {
        std::erase_if(FEntries, [&](const TEntry& E) {
            if (E.Key.Rate == Rate && E.Key.Channels == Channels) return false;
            FTotal -= E.Pcm->size();
            return true;
        });
        FFailed.clear();
    }
    // Only what is still wanted is worth remembering as failed.
    std::erase_if(FFailed, [&](const TKey& K) { return !Wanted(K.Path); });
    FRate = Rate;
    FChannels = Channels;
    FExe = FFmpegExe;
    FWarm = true;
    // The bump calls off a round in progress, since Decode polls Cancelled. Together with FWarm it
    // wakes Run for a new round. The same list sent after a finished round also starts one, which
    // picks up changed files.
    ++FGeneration;
    FWake.notify_all();
}

void TFxEffectCache::StopWarming() {
    std::lock_guard<std::mutex> L(FLock);
    // Run goes back to waiting because FWarm is false, and the bump ends a decoding under way.
    FWarm = false;
    ++FGeneration;
    FWake.notify_all();
}

bool TFxEffectCache::Warming() const {
    std::lock_guard<std::mutex> L(FLock);
    return FWarm && FDoneGeneration != FGeneration;
}

size_t TFxEffectCache::TotalBytes() const {
    std::lock_guard<std::mutex> L(FLock);
    return FTotal;
}

bool TFxEffectCache::Wanted(const std::string& Path) const {
    return std::find(FWanted.begin(), FWanted.end(), Path) != FWanted.end();
}

const TFxEffectCache::TEntry* TFxEffectCache::EntryLocked(const TKey& Key) const {
    for (const TEntry& E : FEntries)
        if (E.Key == Key) return &E;
    return nullptr;
}

TFxEffectCache::TPcm TFxEffectCache::Find(const std::string& Path, int32_t Rate, int32_t Channels) {
    TKey Key;
    if (!KeyOf(Path, Rate, Channels, Key)) return nullptr;
    std::lock_guard<std::mutex> L(FLock);
    for (TEntry& E : FEntries)
        if (E.Key == Key) {
            // LastUse orders eviction, so an effect just found is the last unwanted one to go.
            E.LastUse = ++FUseClock;
            return E.Pcm;
        }
    return nullptr;
}

bool TFxEffectCache::Keep(const TKey& Key, std::string Pcm) {
    std::lock_guard<std::mutex> L(FLock);
    return InsertLocked(Key, std::move(Pcm));
}

size_t TFxEffectCache::EvictableLocked() const {
    size_t N = 0;
    for (const TEntry& E : FEntries)
        if (!Wanted(E.Key.Path)) N += E.Pcm->size();
    return N;
}

bool TFxEffectCache::InsertLocked(const TKey& Key, std::string Pcm) {
    // Empty samples, and samples over the per-effect cap, are refused before anything changes.
    if (Pcm.empty() || Pcm.size() > FMaxEffectBytes) return false;
    // One version of a file: an older one (or one of another format) goes.
    std::erase_if(FEntries, [&](const TEntry& E) {
        if (E.Key.Path != Key.Path) return false;
        FTotal -= E.Pcm->size();
        return true;
    });
    // Room is made only from effects that no pad holds, and only when that is enough.
    if (FTotal - EvictableLocked() + Pcm.size() > FMaxTotalBytes) return false;
    // The check above guarantees enough unwanted bytes, so Oldest is always found. Example: cap 64
    // MiB, 60 held, 10 unwanted, 8 new gives 60 - 10 + 8 = 58, which fits, and least recently used
    // unwanted entries go until at most 56 remain. An older version of the path is already gone
    // even when the new samples are refused.
    while (FTotal + Pcm.size() > FMaxTotalBytes) {
        auto Oldest = FEntries.end();
        for (auto It = FEntries.begin(); It != FEntries.end(); ++It)
            if (!Wanted(It->Key.Path) && (Oldest == FEntries.end() || It->LastUse < Oldest->LastUse))
                Oldest = It;
        FTotal -= Oldest->Pcm->size();
        FEntries.erase(Oldest);
    }
    FTotal += Pcm.size();
    FEntries.push_back(TEntry{Key, std::make_shared<const std::string>(std::move(Pcm)), ++FUseClock});
    return true;
}

bool TFxEffectCache::Cancelled(uint64_t Generation) const {
    std::lock_guard<std::mutex> L(FLock);
    return FGeneration != Generation;
}

void TFxEffectCache::Run(std::stop_token Stop) {
    while (!Stop.stop_requested()) {
        std::vector<std::string> Paths;
        int32_t Rate = 0, Channels = 0;
        std::string Exe;
        uint64_t Generation = 0;
        {
            std::unique_lock<std::mutex> L(FLock);
            // The list and format are copied under the lock, so KeepReady can replace them while
            // decoding runs without it.
            FWake.wait(L, Stop, [&] { return FWarm && FDoneGeneration != FGeneration; });
            if (Stop.stop_requested()) return;
            Paths = FWanted;
            Rate = FRate;
            Channels = FChannels;
            Exe = FExe;
            Generation = FGeneration;
        }
        for (const std::string& Path : Paths) {
            if (Stop.stop_requested() || Cancelled(Generation)) break;
            TKey Key;
            // An empty FFmpeg path or an unreadable file is skipped and is not recorded as failed.
            if (Exe.empty() || !KeyOf(Path, Rate, Channels, Key)) continue;
            {
                std::lock_guard<std::mutex> L(FLock);
                // Files already kept or known to fail are skipped. When the wanted effects already
                // fill the cap, a decoded file would only be refused.
                if (EntryLocked(Key) || std::find(FFailed.begin(), FFailed.end(), Key) != FFailed.end())
                    continue;
                if (FTotal - EvictableLocked() >= FMaxTotalBytes)
                    continue; // the pads before it took the room
            }
            std::string Pcm;
            // Decoding runs without the lock, so Find and Keep are not held up by FFmpeg.
            const bool Decoded = Decode(Key, Exe, Stop, Generation, Pcm);
            std::lock_guard<std::mutex> L(FLock);
            if (FGeneration != Generation) break; // called off: the decoding may be cut short
            // A file that cannot be kept as it is now is not decoded again; one
            // that found no room is tried again with the next list.
            if (!Decoded)
                FFailed.push_back(Key);
            else
                InsertLocked(Key, std::move(Pcm));
        }
        std::lock_guard<std::mutex> L(FLock);
        // A round cut short by a newer generation is not marked done, so Run moves on to the newer
        // round.
        if (FGeneration == Generation) FDoneGeneration = Generation;
    }
}

bool TFxEffectCache::Decode(const TKey& Key, const std::string& Exe, const std::stop_token& Stop,
                            uint64_t Generation, std::string& Pcm) {
    TProcessOptions Options;
    Options.Out = TStdio::Pipe;
    TChildProcess P = TChildProcess::Start(Exe, EffectDecoderArgs(Key.Path, Key.Rate, Key.Channels), Options);
    if (!P.Valid()) return false;
    char Buf[65536];
    for (;;) {
        // The wait is short, so that a stop or a new list ends a decoding at once.
        if (Stop.stop_requested() || Cancelled(Generation)) return false;
        if (!P.WaitReadable(TPipe::Stdout, 50)) continue;
        const long N = P.ReadSome(TPipe::Stdout, Buf, sizeof Buf);
        // A zero read ends the output. A file that would pass the per-effect cap is abandoned
        // mid-stream, and Run then lists it as failed.
        if (N == 0) break;
        if (N < 0) return false;
        if (Pcm.size() + static_cast<size_t>(N) > FMaxEffectBytes) return false; // too long to keep
        Pcm.append(Buf, static_cast<size_t>(N));
    }
    P.WaitExit(2000);
    // The child gets two seconds to exit. Only exit code 0 with some samples counts, and an
    // unknown exit code counts as -1.
    return P.ExitCode().value_or(-1) == 0 && !Pcm.empty();
}
