// The station's working playlist: an ordered, circular list of local audio
// files with a current position, its file ("ridizidaze-playlist.json" in the
// data folder), its JSON document for the web UI, and the measuring of track
// durations with the FFmpeg tools (on demand, by a background worker, and by
// one-shot probe threads).
//
// Every operation is safe to call from any thread: the list, the position and
// the worker's cursor are guarded by one re-entrant lock, which is never held
// while another lock is taken. Measurements run without the lock (except
// AddFile with probing) and store their result only when the item at the
// measured index still has the measured path.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// A duration counts as known only above this many seconds, everywhere.
inline constexpr double CKnownDurationSec = 0.2;
inline bool DurationKnown(double Sec) {
    return Sec > CKnownDurationSec;
}

// Where an item stands with its measurement.
enum class TItemState {
    Pending,   // not measured yet (or the last try said nothing about the file)
    Measured,  // its duration is known
    Unplayable // measured, and FFmpeg found nothing to play (Problem says why)
};

// One entry of the playlist, copied by value in and out of the list.
struct TPlaylistItem {
    std::string Path;       // absolute path (bytes as the file system has them)
    std::string Title;      // the file name without its last extension, or the file's title tag
    std::string Artist;     // empty, or the file's artist tag
    double DurationSec = 0; // 0 (or up to 0.2) when not measured
    TItemState State = TItemState::Pending;
    std::string Problem{}; // why an unplayable item cannot be played, for the operator
};

// The state's word in the playlist document: "measured", "pending", "unplayable".
const char* ItemStateName(TItemState S);

// What one measurement of a file found.
struct TProbeInfo {
    double DurationSec = 0; // 0 when nothing could be measured (below 0.2 s counts as 0)
    std::string Title;      // the file's title tag, empty when it has none
    std::string Artist;     // the file's artist tag, empty when it has none
    // The tool ran to its end, so what it said is about the file (not a
    // tool that could not start, was too slow or was stopped).
    bool Conclusive = false;
    // With a conclusive measurement and no duration: why, for the operator.
    std::string Problem;
};

class TPlaylist {
  public:
    // An empty list without a current item; its own file is AFilePath
    // (DefaultPath when empty). The duration worker is not started.
    explicit TPlaylist(const std::string& AFilePath = std::string());
    // Stops the duration worker and waits for it and for the one-shot probes,
    // then saves to its own file when the worker measured something since its
    // last save (errors ignored).
    ~TPlaylist();
    TPlaylist(const TPlaylist&) = delete;
    TPlaylist& operator=(const TPlaylist&) = delete;

    // The data folder's "ridizidaze-playlist.json".
    static std::string DefaultPath();
    // The playlist's own file (a copy: a named playlist may change it).
    std::string FilePath();
    void SetFilePath(const std::string& APath);

    // ---- Model and navigation -------------------------------------------------

    int32_t GetCount();
    // A copy of the item; an empty item when the index is outside 0..count-1.
    TPlaylistItem GetItem(int32_t AIndex);
    // A copy of every item, in order (one consistent snapshot).
    std::vector<TPlaylistItem> Items();
    // The current position without taking the lock; -1 when there is none.
    int32_t CurrentIndex() const { return FIndex.load(std::memory_order_relaxed); }

    // True for the audio extensions (with the dot, any ASCII letter case):
    // .mp3 .m4a .aac .wav .flac .ogg .wma .opus .mp2 .aif .aiff
    static bool IsAudioFile(const std::string& Ext);
    // The extension of a path's file name, with its dot ("" when none).
    static std::string ExtractExt(const std::string& APath);
    // The file name (after the last '/') without its last extension.
    static std::string TitleFromPath(const std::string& APath);
    // APath made absolute against the current folder, "." and ".." resolved
    // (symbolic links are kept as they are).
    static std::string ExpandPath(const std::string& APath);

    // Adds the audio file at APath (made absolute) and returns its index; the
    // index of the listed item when the path is listed already (compared
    // exactly, as the file system does); -1 when there is no such file or it
    // is not an audio file. The first item added to an empty list becomes
    // current. With Probe the duration is measured first (under the lock).
    int32_t AddFile(const std::string& APath, bool Probe);
    // Adds every audio file of the folder (and of its sub-folders when
    // Recursive, depth first, in the order a file manager shows: letter case
    // aside, numbers by value, folders and files alike) without measuring;
    // returns how many were added or already listed; 0 for a missing folder.
    // Each folder is walked once however many links lead to it, the kernel's
    // virtual file systems are skipped, and a walk that meets its bounds
    // (a million entries, 20 s) or is asked to stop ends with what it added
    // so far (Stopped, when given, says so).
    int32_t AddFolder(const std::string& ADir, bool Recursive, bool* Stopped = nullptr,
                      std::stop_token Stop = {});
    void Remove(int32_t AIndex);
    void MoveUp(int32_t AIndex);
    void MoveDown(int32_t AIndex);
    void Clear();
    // Clamps into 0..count-1 (-1 for an empty list).
    void SetIndex(int32_t AIndex);
    bool HasCurrent();
    TPlaylistItem Current();
    // The item Advance would make current, without moving (item 0 when there
    // is no current item); an empty item for an empty list.
    TPlaylistItem PeekNext();
    // Next item, wrapping to the first; false for an empty list.
    bool Advance();
    // Previous item, wrapping to the last; false for an empty list.
    bool GoPrev();
    // A random item other than the current one when there are two or more
    // (at most 13 draws); false for an empty list.
    bool JumpRandom();

    // ---- File and documents ------------------------------------------------------

    // Writes the playlist file (APath, or FilePath when empty) through a
    // temporary file renamed over it. Throws std::runtime_error with a
    // readable text when it cannot be written.
    void SaveToFile(const std::string& APath = std::string());
    // Replaces the list with the file's items whose files exist; a missing
    // file changes nothing. Starts the duration worker.
    void LoadFromFile(const std::string& APath = std::string());
    // What the last load kept aside (a damaged file's copy) for the log; empty
    // when nothing. Cleared by the call.
    std::string TakeLoadNotice();
    // The playlist document of the web UI.
    std::string ToJson();
    // Counts and sums of the items whose duration is known, and the estimate
    // for the whole list (each item not yet measured counted at the known
    // average; unplayable items not at all). UnplayableCount: how many items
    // cannot be played.
    void DurationStats(int32_t& KnownCount, int32_t& TotalCount, double& KnownTotal, double& EstimatedTotal);
    void DurationStats(int32_t& KnownCount, int32_t& TotalCount, double& KnownTotal, double& EstimatedTotal,
                       int32_t& UnplayableCount);

    // The escaping of the playlist file and documents (ujsontext.h): \ and "
    // escaped, CR and LF as \r and \n, other control bytes as \u00XY,
    // bytes that are not UTF-8 as private-use characters.
    static std::string JsonEsc(const std::string& S);
    // Seconds with at most three decimals, trailing zeros dropped, "." whatever
    // the locale ("0.###").
    static std::string FormatDuration(double Sec);

    // ---- Durations -------------------------------------------------------------

    // Measures one file with the FFmpeg tools, without any lock: seconds, or
    // 0 when the file is missing or nothing could be measured.
    static double ProbeDuration(const std::string& APath);
    // The same, for files that are not in the playlist (jingles).
    static double ProbeFileDuration(const std::string& APath);
    // Duration and tags of one file in one measurement.
    static TProbeInfo ProbeFile(const std::string& APath);
    // "H:M:S[.frac]" in seconds; 0 when it is not of that form.
    static double ParseDurationToken(const std::string& TimeS);
    // The folder where the measuring tool is looked for (the program's
    // folder unless set, e.g. by tests); with a trailing '/'.
    static std::string ProbeToolFolder();
    static void SetProbeToolFolder(const std::string& Dir);

    // Stores ASec (negative becomes 0) into the item when the index is valid.
    void SetItemDuration(int32_t AIndex, double ASec);
    // The item's duration, measured first when it is not known; 0 for an
    // invalid index.
    double EnsureDuration(int32_t AIndex);
    // Starts the background worker that fills missing durations (once).
    void EnsureDurWorker();
    // One step of the worker: measures at most MaxN unmeasured items, going on
    // from where the last step stopped; returns how many durations it stored.
    // Saves the playlist to its own file after every 8th stored duration.
    // A file found unplayable is measured again only once its size or
    // modification time has changed (looked at once per back-off period);
    // one whose measurement said nothing (a tool too slow on a busy machine)
    // is tried again after the back-off period.
    int32_t ProbeNextMissing(int32_t MaxN);
    // The back-off period above; one minute unless set. Setting it lets every
    // file whose measurement said nothing be tried again.
    void SetProbeBackoffMs(uint64_t Ms);

  private:
    friend class TDurationProbeThread;

    int32_t AddFileLocked(const std::string& Full, bool Probe);
    void ClearLocked();
    void EditedLocked(); // the list changed
    void FixIndexLocked();
    // Stores a measurement when the item at AIndex still has APath.
    // (Also an unplayable file, found so by a conclusive measurement.)
    bool StoreMeasuredLocked(int32_t AIndex, const std::string& APath, const TProbeInfo& Info);
    // An item of a file found unplayable before (as another item, or before a
    // named playlist was loaded) says so at once.
    void KnownStateLocked(TPlaylistItem& Item) const;
    // Whether the worker measures the unmeasured item at AIndex now.
    bool ShouldMeasureLocked(int32_t AIndex);
    void WorkerLoop(std::stop_token Stop);
    static TProbeInfo ProbeFileUnless(const std::string& APath, const std::atomic<bool>* Abort);
    void StartOneShotProbe(int32_t AIndex, const std::string& APath);
    void SetIndexValue(int32_t V) { FIndex.store(V, std::memory_order_relaxed); }

    std::recursive_mutex FLock;
    std::vector<TPlaylistItem> FItems;
    std::unordered_map<std::string, int32_t> FPathIndex; // Path -> position in FItems
    std::atomic<int32_t> FIndex{-1};
    std::string FFilePath;
    std::string FLoadNotice; // TakeLoadNotice

    int32_t FDurCursor = 0;
    std::atomic<int32_t> FDurDirty{0};
    uint64_t FBackoffMs = 60000;
    std::unordered_map<std::string, uint64_t> FRetryAt; // path -> tick before which it is not measured again
    // Files found unplayable: what they were when measured, and why.
    struct TFailed {
        int64_t Size = -1;
        int64_t MTimeNs = 0;
        std::string Problem;
        uint64_t NextLook = 0; // tick before which the file is not looked at again
    };
    std::unordered_map<std::string, TFailed> FFailed;

    std::mutex FWakeLock; // guards the worker's sleeps and the probe threads' list
    std::condition_variable_any FWake;
    std::unique_ptr<std::jthread> FDurWorker;
    struct TOneShot {
        std::shared_ptr<std::atomic<bool>> Done;
        std::jthread Thread;
    };
    std::list<TOneShot> FProbeThreads;
    bool FClosing = false;
    std::atomic<bool> FStopping{false}; // set when the playlist is destroyed
};

// A one-shot measurement of the item at AIndex on a thread of its own (the
// player starts one when it plays an item whose duration is unknown). The
// playlist owns the thread and waits for it when it is destroyed.
class TDurationProbeThread {
  public:
    static void Start(TPlaylist& APlaylist, int32_t AIndex, const std::string& APath);
};
