/*
 * Records an output's bytes into files, one per stretch of the clock, through a queue that a
 * single background thread drains. Write, Close and DeleteOld only append a TChunk to FQueue under
 * FLock and wake the thread. Run pops one chunk at a time, and WriteChunk passes audio through the
 * frame splitter, so WriteFrame opens, cuts and writes files only at frame boundaries. FStopped is
 * set by an overfull queue or a failed write, is never cleared, and turns every later Write and
 * WriteFrame into a no-op. OpenFor opens each file under a .part name, CloseFile renames it, and
 * Clean removes expired files from the day folders.
 */
#include "engine/uaircheck.h"

#include "platform/uclock.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Both the hourly self-clean in Run and the retention arithmetic in Clean count in milliseconds.
constexpr int64_t HourMs = 3600 * 1000;

} // namespace

TAircheckRecorder::TAircheckRecorder(TAircheckOptions Options, TLogFn Log,
                                     std::function<void(const std::string& Why)> Failed)
    : FOptions(std::move(Options)), FLog(std::move(Log)), FFailed(std::move(Failed)) {
    // A stretch under one second falls back to an hour, because WriteFrame takes the time modulo
    // FileSec * 1000, which must be positive.
    if (FOptions.FileSec < 1) FOptions.FileSec = 3600;
    // The thread starts last, once the options are settled, because Run calls Clean at once and
    // Clean reads FOptions.
    FThread = std::jthread([this](std::stop_token Stop) { Run(Stop); });
}

TAircheckRecorder::~TAircheckRecorder() {
    // Stop is requested before the join, yet Run still writes every queued chunk and leaves only
    // when the queue is empty. The file left open is renamed by CloseFile only after the thread is
    // gone.
    FThread.request_stop();
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
    CloseFile();
}

std::string TAircheckRecorder::SlotName(int64_t SlotMs, int FileSec, const std::string& Extension) {
    // Shorter stretches get finer names: FileSec of 3600 or more gives hour names, 60 to 3599 adds
    // the minute, and under 60 adds the second.
    const char* Form = FileSec >= 3600 ? "%Y-%m-%d/%H"
                       : FileSec >= 60 ? "%Y-%m-%d/%H-%M"
                                       : "%Y-%m-%d/%H-%M-%S";
    return LocalTimeTextAt(SlotMs, Form) + "." + Extension;
}

void TAircheckRecorder::Write(const char* Data, size_t Count, int64_t AtMs) {
    if (Count == 0) return;
    {
        std::lock_guard<std::mutex> L(FLock);
        if (FStopped) return;
        // An overfull queue stops the recording once: the queue is dropped, and FStopped blocks
        // every later Write. Report runs after the lock is released, so the callbacks run without
        // FLock held.
        if (FQueued + Count > MaxQueuedBytes) {
            FStopped = true;
            FQueue.clear();
            FQueued = 0;
        } else {
            FQueue.push_back({std::string(Data, Count), AtMs, TChunk::Audio});
            FQueued += Count;
            FWake.notify_all();
            return;
        }
    }
    Report("o disco nao acompanha a gravacao");
}

void TAircheckRecorder::Close() {
    std::lock_guard<std::mutex> L(FLock);
    FQueue.push_back({std::string(), 0, TChunk::CloseFile});
    FWake.notify_all();
}

void TAircheckRecorder::DeleteOld(int64_t NowMs) {
    std::lock_guard<std::mutex> L(FLock);
    FQueue.push_back({std::string(), NowMs, TChunk::Clean});
    FWake.notify_all();
}

bool TAircheckRecorder::Stopped() const {
    std::lock_guard<std::mutex> L(FLock);
    return FStopped;
}

bool TAircheckRecorder::WaitWritten(int Ms) {
    std::unique_lock<std::mutex> L(FLock);
    return FIdle.wait_for(L, std::chrono::milliseconds(Ms), [this] { return FQueue.empty() && !FBusy; });
}

void TAircheckRecorder::Run(std::stop_token Stop) {
    std::unique_lock<std::mutex> L(FLock);
    for (;;) {
        // Once an hour (and at the start) the old files go.
        const int64_t Now = UnixMs();
        // FLastCleanMs starts at 0, so the first pass cleans at once. The lock is released during
        // Clean so that Write never waits on the disk.
        if (Now - FLastCleanMs >= HourMs) {
            FLastCleanMs = Now;
            L.unlock();
            Clean(Now);
            L.lock();
        }
        // The ten-minute cap wakes the loop when no data arrives, so the hourly clean still runs.
        // On a stop the wait returns, but the loop leaves only once the queue is empty.
        FWake.wait_for(L, Stop, std::chrono::minutes(10), [this] { return !FQueue.empty(); });
        if (FQueue.empty()) {
            if (Stop.stop_requested()) break;
            continue;
        }
        TChunk C = std::move(FQueue.front());
        FQueue.pop_front();
        FQueued -= C.Bytes.size();
        // FBusy covers a chunk that has left the queue but is still being written, so WaitWritten
        // cannot report done while its bytes are on their way to disk.
        FBusy = true;
        L.unlock();
        WriteChunk(C);
        L.lock();
        FBusy = false;
        FIdle.notify_all();
    }
}

void TAircheckRecorder::WriteChunk(const TChunk& C) {
    if (C.Kind == TChunk::Clean) {
        Clean(C.AtMs);
        return;
    }
    if (C.Kind == TChunk::CloseFile) {
        // The tail of the last frame, whole or not, ends the file.
        TAudioFrame F;
        // AtMs -1 sends the leftover bytes to the file already open; with no file open they are
        // dropped. Clear then empties the splitter, so the next audio starts a fresh frame
        // sequence.
        while (FFrames.Next(F, true))
            WriteFrame(FFrames.Data(F), F.Size, -1);
        FFrames.Clear();
        CloseFile();
        return;
    }
    // Only whole frames are written here; an incomplete tail stays in the splitter for the next
    // chunk, and Consume discards what was written. Every frame of a chunk takes the chunk's AtMs.
    FFrames.Append(C.Bytes.data(), C.Bytes.size());
    TAudioFrame F;
    while (FFrames.Next(F))
        WriteFrame(FFrames.Data(F), F.Size, C.AtMs);
    FFrames.Consume();
}

// AtMs < 0: the frame belongs to the file that is open.
void TAircheckRecorder::WriteFrame(const char* Data, size_t Size, int64_t AtMs) {
    if (Stopped()) return;
    if (AtMs >= 0) {
        // This is the start of the stretch holding AtMs: with FileSec 3600 and AtMs 7,300,000, the
        // slot is 7,300,000 - 100,000 = 7,200,000. A new slot, or a file closed by Close, opens a
        // new file before this frame.
        const int64_t Slot = AtMs - ((AtMs % (FOptions.FileSec * 1000LL)) + FOptions.FileSec * 1000LL) %
                                        (FOptions.FileSec * 1000LL);
        if (Slot != FSlotMs || !FFile) {
            CloseFile();
            if (!OpenFor(Slot)) return;
        }
    }
    if (!FFile) return;
    // Each frame is flushed at once. A failure that leaves errno at 0 is reported with the text
    // for EIO.
    if (std::fwrite(Data, 1, Size, FFile) != Size || std::fflush(FFile) != 0)
        StopWith(std::strerror(errno ? errno : EIO));
}

bool TAircheckRecorder::OpenFor(int64_t SlotMs) {
    const std::string Name = SlotName(SlotMs, FOptions.FileSec, FOptions.Extension);
    const fs::path Final = fs::path(FOptions.Folder) / Name;
    std::error_code Ec;
    fs::create_directories(Final.parent_path(), Ec);
    // A name taken already (by an earlier file of this stretch) gets a suffix.
    fs::path Path = Final;
    // Suffixes count from 2: if HH.mp3 is taken the name becomes HH-2.mp3, then HH-3.mp3. A
    // leftover .part of a name also counts as taken. An error from create_directories is ignored
    // here and shows up as the fopen failure.
    for (int N = 2; fs::exists(Path, Ec) || fs::exists(Path.string() + ".part", Ec); ++N)
        Path = Final.parent_path() /
               (Final.stem().string() + "-" + std::to_string(N) + Final.extension().string());
    FFinalPath = Path.string();
    FPartPath = FFinalPath + ".part";
    FFile = std::fopen(FPartPath.c_str(), "wb");
    if (!FFile) {
        StopWith(std::string(std::strerror(errno)) + " (" + FPartPath + ")");
        return false;
    }
    // FSlotMs is set only after a successful open; after a failed one, StopWith has already
    // stopped the recording.
    FSlotMs = SlotMs;
    if (FLog) FLog("Gravacao: " + FFinalPath);
    return true;
}

void TAircheckRecorder::CloseFile() {
    if (!FFile) return;
    std::fclose(FFile);
    FFile = nullptr;
    // Resetting the slot makes the next timed frame open a new file even within the same stretch,
    // and that file gets a suffix. A failed rename only logs and leaves the .part file in place.
    FSlotMs = -1;
    std::error_code Ec;
    fs::rename(FPartPath, FFinalPath, Ec);
    if (Ec && FLog) FLog("Gravacao: nao foi possivel renomear " + FPartPath + ": " + Ec.message());
}

void TAircheckRecorder::StopWith(const std::string& Why) {
    {
        std::lock_guard<std::mutex> L(FLock);
        // Unwritten audio is dropped; Run keeps running, but WriteFrame checks Stopped first, so
        // nothing more reaches a file.
        FStopped = true;
        FQueue.clear();
        FQueued = 0;
    }
    CloseFile();
    Report(Why);
}

void TAircheckRecorder::Report(const std::string& Why) {
    if (FLog) FLog("ERRO: gravacao parada: " + Why + ". A transmissao continua.");
    if (FFailed) FFailed(Why);
}

void TAircheckRecorder::Clean(int64_t NowMs) {
    // A retention of zero or less keeps every file.
    if (FOptions.RetentionDays <= 0) return;
    std::error_code Ec;
    const fs::path Root(FOptions.Folder);
    if (!fs::is_directory(Root, Ec)) return;
    // File times come from the filesystem clock, so the cutoff is shifted by how far NowMs lies
    // before the real time. With NowMs equal to now and 31 days, files last written more than 31
    // days ago go.
    const auto Limit = fs::file_time_type::clock::now() -
                       std::chrono::milliseconds(UnixMs() - NowMs + FOptions.RetentionDays * 24LL * HourMs);
    // Only one level is searched: each subfolder of Folder. Links and files lying directly in
    // Folder are skipped.
    for (const fs::directory_entry& Day : fs::directory_iterator(Root, Ec)) {
        if (!Day.is_directory(Ec) || Day.is_symlink(Ec)) continue;
        bool Empty = true;
        for (const fs::directory_entry& F : fs::directory_iterator(Day.path(), Ec)) {
            // The .part file being written is never deleted. A day folder whose entries were all
            // removed, or that was empty, is removed too.
            const bool Current = F.path().string() == FPartPath && FFile;
            if (F.is_regular_file(Ec) && !Current && F.last_write_time(Ec) < Limit) {
                fs::remove(F.path(), Ec);
                if (!Ec) continue;
            }
            Empty = false;
        }
        if (Empty) fs::remove(Day.path(), Ec);
    }
}
