/*
 * Holds a music playlist: items with path, title, artist, duration and measuring state, plus a
 * current index, all guarded by a re-entrant lock. The list is written to and read back from a
 * JSON text file. Durations and tags are measured by running FFmpeg or ffprobe as a child process
 * and parsing what it prints. LoadFromFile starts a background worker that walks the list
 * round-robin, measures items whose duration is unknown, waits before retrying failed files, and
 * saves after every eight new measurements. One-shot threads measure single items on request. The
 * destructor stops and joins all of these threads before a last save.
 */
#include "playlist/uplaylist.h"

#include "base/utext.h"
#include "platform/uclock.h"
#include "platform/upaths.h"
#include "platform/uprocess.h"
#include "playlist/ufilesystem.h"
#include "playlist/ujsontext.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// ---- Measuring tool -------------------------------------------------------------

std::mutex GToolLock;
// Read and written only under GToolLock; SetProbeToolFolder stores it with a trailing slash, so a
// file name can be appended directly.
std::string GToolFolder; // empty: the program's folder

struct TProbeTool {
    std::string Exe;
    bool FfprobeMode = false;
};

// ffmpeg in the tool folder, else ffprobe there, else the ffmpeg of PATH. The
// tool measures in ffprobe mode when its file name begins with "ffprobe".
TProbeTool FindFFmpegForProbe() {
    const std::string Dir = TPlaylist::ProbeToolFolder();
    TProbeTool T;
    if (FileExists(Dir + "ffmpeg"))
        T.Exe = Dir + "ffmpeg";
    else if (FileExists(Dir + "ffprobe"))
        T.Exe = Dir + "ffprobe";
    else
        T.Exe = "ffmpeg";
    // The lowered name is tested for the "ffprobe" prefix, so "FFprobe.exe" also selects ffprobe
    // mode; the bare "ffmpeg" fallback never does.
    const std::string Name = LowerText(FileNamePart(T.Exe));
    T.FfprobeMode = Name.rfind("ffprobe", 0) == 0;
    return T;
}

// How long one measurement may wait for the tool. A loaded machine needs
// more than a quiet one to start FFmpeg; the child is killed at the end.
constexpr uint64_t CProbeWaitMs = 3000;
// Each pipe keeps at most about 1 MiB (one further 2048-byte read may pass the cap). Bytes past
// the cap are still read and dropped, so the child never blocks on a full pipe.
constexpr size_t CProbeMaxOutput = 1 << 20;

// Reads what the pipe has now; false at end of file or on an error.
bool DrainPipe(TChildProcess& C, TPipe Which, std::string& Into) {
    char Buf[2048];
    for (;;) {
        // The loop keeps reading while data is there. It returns true only when the read fails
        // with EAGAIN/EWOULDBLOCK, meaning the pipe is still open but empty. It returns false on
        // end of file (N == 0) or on any other error.
        const long N = C.ReadSome(Which, Buf, sizeof Buf);
        if (N > 0) {
            if (Into.size() < CProbeMaxOutput) Into.append(Buf, static_cast<size_t>(N));
            continue;
        }
        // Nothing more for now (still open), or end of file / a read error.
        return N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Decimal number with "." (or ",") whatever the locale; false when Text is
// not one number.
bool ParseDecimal(std::string Text, double& Out) {
    // std::from_chars ignores the locale, and the comma swap lets "12,5" parse as 12.5.
    std::replace(Text.begin(), Text.end(), ',', '.');
    Text = TrimText(Text);
    if (Text.empty()) return false;
    const char* B = Text.data();
    const char* E = B + Text.size();
    // from_chars does not accept a leading '+', so one is skipped: "+3.25" gives 3.25.
    if (*B == '+') ++B;
    const auto R = std::from_chars(B, E, Out, std::chars_format::fixed);
    // The whole text must be used: "3.5s" fails and so does "1e3", which the fixed format does not
    // take. Infinite or NaN results are also rejected.
    return R.ec == std::errc() && R.ptr == E && std::isfinite(Out);
}

// Lines of Text up to (not including) the first line whose text begins with
// "Duration: " after its indentation; npos when there is none.
size_t FindDurationLine(const std::string& Text) {
    size_t Pos = 0;
    while (Pos < Text.size()) {
        size_t Eol = Text.find_first_of("\r\n", Pos);
        if (Eol == std::string::npos) Eol = Text.size();
        // Only spaces are skipped. Start < Eol makes sure the first non-space character is on this
        // line. A blank line, or a "\r\n" pair that leaves an empty line, simply moves on.
        size_t Start = Text.find_first_not_of(' ', Pos);
        // The result is the position of "Duration: " itself, and the caller adds its 10
        // characters. For "  Duration: 00:03:21.45, start: 0" the result is 2 and the value starts
        // at 12.
        if (Start != std::string::npos && Start < Eol && Text.compare(Start, 10, "Duration: ") == 0)
            return Start;
        Pos = Eol + 1;
    }
    return std::string::npos;
}

// The "title" and "artist" lines of every "Metadata:" block of FFmpeg's
// input description, the first of each winning: the container's tags come
// first, then the streams' (where Ogg and Opus keep theirs).
void ParseBannerTags(const std::string& Banner, TProbeInfo& Info) {
    size_t Pos = 0;
    // BlockIndent holds the indentation of the "Metadata:" header being read, or -1 outside a
    // block.
    int BlockIndent = -1;
    while (Pos < Banner.size()) {
        size_t Eol = Banner.find_first_of("\r\n", Pos);
        if (Eol == std::string::npos) Eol = Banner.size();
        const std::string Line = Banner.substr(Pos, Eol - Pos);
        Pos = Eol + 1;
        const size_t Indent = Line.find_first_not_of(' ');
        if (Indent == std::string::npos) continue;
        // A line indented no deeper than its header ends the block. It is then tested as a
        // possible new header, so later stream blocks are read too.
        if (BlockIndent >= 0 && static_cast<int>(Indent) <= BlockIndent) BlockIndent = -1; // the block ended
        if (BlockIndent < 0) {
            // The rest of the line must be exactly "Metadata:".
            if (Line.compare(Indent, std::string::npos, "Metadata:") == 0)
                BlockIndent = static_cast<int>(Indent);
            continue;
        }
        // The key runs up to the first colon, so any later colons stay in the value. For "
        // title           : Song: Live" the key is "title" and the value is "Song: Live". Only the
        // single space after the colon is dropped before trimming.
        const size_t Colon = Line.find(':', Indent);
        if (Colon == std::string::npos) continue;
        const std::string Key = LowerText(TrimText(Line.substr(Indent, Colon - Indent)));
        std::string Value = Line.substr(Colon + 1);
        if (!Value.empty() && Value[0] == ' ') Value.erase(0, 1);
        if (Key == "title" && Info.Title.empty()) Info.Title = TrimText(Value);
        if (Key == "artist" && Info.Artist.empty()) Info.Artist = TrimText(Value);
    }
}

// Whether a tool that has ended said something about the file: what it found
// in it, or why it could not read it ("PATH: reason", as FFmpeg names an input
// it cannot open), not a tool that failed by itself.
bool SaidAboutTheFile(const std::string& Path, const std::string& Out, const std::string& Err) {
    // "duration=" comes from ffprobe and "Input #" from FFmpeg's input description. Either one, or
    // an error line naming the path (such as "/m/a.mp3: Invalid data found..."), makes the result
    // conclusive. A tool that is missing or rejects its arguments says none of these, so its
    // failure is not blamed on the file.
    for (const char* Mark : {"duration=", "Input #"})
        if (Out.find(Mark) != std::string::npos || Err.find(Mark) != std::string::npos) return true;
    return Err.find(Path + ": ") != std::string::npos;
}

// Why a file that the tool read to its end has no duration to play, in the
// operator's words. Output holds what the tool said.
std::string ProblemOf(const std::string& Path, const std::string& Output, bool HasAudio, double Duration) {
    int64_t Size = -1, MTime = 0;
    // The checks run in order and the first match wins. A zero-byte file is reported as such
    // before the tool's messages are looked at.
    if (FileSignature(Path, Size, MTime) && Size == 0) return "arquivo vazio";
    for (const char* Mark : {"Invalid data found", "Invalid argument", "misdetection", "could not find codec",
                             "Could not find codec"})
        if (Output.find(Mark) != std::string::npos) return "formato nao reconhecido";
    if (!HasAudio) return "sem audio";
    // A positive duration reaches this point only when DurationKnown rejected it.
    if (Duration > 0) return "curto demais";
    return "duracao desconhecida";
}

// ffprobe's "key=value" lines: duration=..., TAG:title=..., TAG:artist=...
void ParseProbeLines(const std::string& Out, TProbeInfo& Info) {
    size_t Pos = 0;
    while (Pos < Out.size()) {
        size_t Eol = Out.find_first_of("\r\n", Pos);
        if (Eol == std::string::npos) Eol = Out.size();
        const std::string Line = Out.substr(Pos, Eol - Pos);
        Pos = Eol + 1;
        // Lines without '=' are skipped. Keys are lowered, so ffprobe's "TAG:title" matches
        // "tag:title". A value of "N/A" fails ParseDecimal and is ignored. The first duration
        // DurationKnown accepts is kept, and later duration lines do not replace it.
        const size_t Eq = Line.find('=');
        if (Eq == std::string::npos) continue;
        const std::string Key = LowerText(Line.substr(0, Eq));
        const std::string Value = Line.substr(Eq + 1);
        double D = 0;
        if (Key == "duration" && ParseDecimal(Value, D) && !DurationKnown(Info.DurationSec))
            Info.DurationSec = D;
        if (Key == "tag:title" && Info.Title.empty()) Info.Title = TrimText(Value);
        if (Key == "tag:artist" && Info.Artist.empty()) Info.Artist = TrimText(Value);
    }
}

// Measures one file; a measurement in progress ends early (with nothing) once
// Abort is set.
TProbeInfo RunProbe(const std::string& APath, const std::atomic<bool>* Abort) {
    TProbeInfo Info;
    const TProbeTool Tool = FindFFmpegForProbe();
    std::vector<std::string> Args;
    // In ffprobe mode only the container duration, the container and stream title/artist tags, and
    // each stream's codec type are printed, as bare key=value lines.
    if (Tool.FfprobeMode)
        Args = {"-v",
                "error",
                "-show_entries",
                "format=duration:format_tags=title,artist:stream=codec_type:stream_tags=title,artist",
                "-of",
                "default=noprint_wrappers=1",
                APath};
    else
        Args = {"-hide_banner", "-nostdin", "-i", APath};
    TProcessOptions O;
    O.Out = TStdio::Pipe;
    O.Err = TStdio::Pipe;
    TChildProcess C = TChildProcess::Start(Tool.Exe, Args, O);
    if (!C.Valid()) return Info;

    // The whole description is read: the streams' tags follow the duration.
    std::string Out, Err;
    // Both pipes are drained on every turn so the child never stalls on a full pipe. The deadline
    // is fixed once, 3000 ms after start.
    const uint64_t Deadline = TickMs() + CProbeWaitMs;
    bool OutOpen = true, ErrOpen = true;
    for (;;) {
        if (ErrOpen) ErrOpen = DrainPipe(C, TPipe::Stderr, Err);
        if (OutOpen) OutOpen = DrainPipe(C, TPipe::Stdout, Out);
        // Conclusive is set only here, when both pipes have closed. A timeout or an abort leaves
        // it false, and StoreMeasuredLocked then ignores a result without a known duration.
        if (!OutOpen && !ErrOpen) { // the tool has ended
            Info.Conclusive = SaidAboutTheFile(APath, Out, Err);
            break;
        }
        if (TickMs() >= Deadline || (Abort && Abort->load())) break;
        // Each wait lasts at most 20 ms. This bounds how late the deadline and the Abort flag are
        // noticed.
        if (ErrOpen)
            C.WaitReadable(TPipe::Stderr, 20);
        else
            C.WaitReadable(TPipe::Stdout, 20);
    }
    C.Kill(); // ends a tool that is still running; always reaps it

    bool HasAudio = false;
    if (Tool.FfprobeMode) {
        ParseProbeLines(Out, Info);
        HasAudio = Out.find("codec_type=audio") != std::string::npos;
    } else {
        ParseBannerTags(Err, Info);
        // FFmpeg describes an audio stream with a line containing ": Audio: ", which is why this
        // mode looks on stderr only.
        HasAudio = Err.find(": Audio: ") != std::string::npos;
        const size_t At = FindDurationLine(Err);
        if (At != std::string::npos) {
            const size_t VStart = At + 10;
            size_t VEnd = Err.find_first_of(",\r\n ", VStart);
            if (VEnd == std::string::npos) VEnd = Err.size();
            // The value ends at the first comma, line break or space. "Duration: 00:03:21.45,
            // start: 0.000000" gives the token "00:03:21.45", which is 201.45 s. "Duration: N/A,"
            // has no colon and gives 0.
            Info.DurationSec = TPlaylist::ParseDurationToken(TrimText(Err.substr(VStart, VEnd - VStart)));
        }
    }
    // A file the tool read completely but that has no audio stream gets 0, so it ends up
    // unplayable whatever length it reported.
    if (Info.Conclusive && !HasAudio) Info.DurationSec = 0; // nothing to play, however long
    if (!DurationKnown(Info.DurationSec)) {
        if (Info.Conclusive)
            Info.Problem = ProblemOf(APath, Tool.FfprobeMode ? Out + Err : Err, HasAudio, Info.DurationSec);
        // An unknown duration is always returned as 0, whether or not a problem was named.
        Info.DurationSec = 0;
    }
    return Info;
}

std::mt19937& RandomGenerator() {
    // Each thread gets its own generator, seeded once, so no lock is needed around drawing.
    thread_local std::mt19937 G{std::random_device{}()};
    return G;
}

} // namespace

const char* ItemStateName(TItemState S) {
    switch (S) {
    case TItemState::Measured:
        return "measured";
    case TItemState::Unplayable:
        return "unplayable";
    // Any state not listed, including pending, is reported as "pending".
    default:
        return "pending";
    }
}

// ---- Construction ---------------------------------------------------------------------

TPlaylist::TPlaylist(const std::string& AFilePath)
    : FFilePath(AFilePath.empty() ? DefaultPath() : AFilePath) {}

TPlaylist::~TPlaylist() {
    {
        // FClosing is set under FWakeLock. EnsureDurWorker and StartOneShotProbe test it under the
        // same lock, so neither starts a thread once destruction has begun.
        std::lock_guard<std::mutex> L(FWakeLock);
        FClosing = true;
    }
    // ProbeFileUnless aborts a running measurement on this flag, and ProbeNextMissing's loop exits
    // on it.
    FStopping.store(true); // measurements in progress end at once
    if (FDurWorker) {
        // request_stop ends the stop-token wait in WorkerLoop. Its predicate is always false, so
        // notify_all alone would not end it.
        FDurWorker->request_stop();
        FWake.notify_all();
        FDurWorker->join();
        FDurWorker.reset();
    }
    std::list<TOneShot> Probes;
    {
        std::lock_guard<std::mutex> L(FWakeLock);
        // The one-shot threads are taken out under the lock and joined outside it as each
        // TOneShot's jthread is destroyed.
        Probes.swap(FProbeThreads);
    }
    Probes.clear(); // joins each one-shot probe
    // Only measurements stored since the last save of the playlist's own file trigger a final
    // save. Its errors are swallowed because a destructor must not throw.
    if (FDurDirty.load() > 0) {
        try {
            SaveToFile();
        } catch (...) {
        }
    }
}

std::string TPlaylist::FilePath() {
    std::lock_guard<std::recursive_mutex> L(FLock);
    return FFilePath;
}

void TPlaylist::SetFilePath(const std::string& APath) {
    std::lock_guard<std::recursive_mutex> L(FLock);
    // An empty path means the default file in the data folder.
    FFilePath = APath.empty() ? DefaultPath() : APath;
}

std::string TPlaylist::DefaultPath() {
    return DataFolder() + "ridizidaze-playlist.json";
}

// ---- Model ---------------------------------------------------------------------------------

int32_t TPlaylist::GetCount() {
    std::lock_guard<std::recursive_mutex> L(FLock);
    return static_cast<int32_t>(FItems.size());
}

TPlaylistItem TPlaylist::GetItem(int32_t AIndex) {
    std::lock_guard<std::recursive_mutex> L(FLock);
    // An out-of-range index, including -1, gives a default-constructed item.
    if (AIndex < 0 || AIndex >= static_cast<int32_t>(FItems.size())) return {};
    return FItems[static_cast<size_t>(AIndex)];
}

std::vector<TPlaylistItem> TPlaylist::Items() {
    std::lock_guard<std::recursive_mutex> L(FLock);
    return FItems;
}

bool TPlaylist::IsAudioFile(const std::string& Ext) {
    static const char* const CExts[] = {".mp3", ".m4a",  ".aac", ".wav", ".flac", ".ogg",
                                        ".wma", ".opus", ".mp2", ".aif", ".aiff"};
    // Every listed extension, dot included, is 4 or 5 characters long, so other lengths are
    // rejected without comparing. The match ignores case: ".MP3" passes.
    if (Ext.size() < 4 || Ext.size() > 5) return false;
    const std::string L = LowerText(Ext);
    for (const char* E : CExts)
        if (L == E) return true;
    return false;
}

std::string TPlaylist::ExtractExt(const std::string& APath) {
    const size_t Slash = APath.rfind('/');
    const size_t Dot = APath.rfind('.');
    // A dot before the last slash belongs to a folder name: "/a.b/c" has no extension. The dot is
    // kept: "x.FLAC" gives ".FLAC".
    if (Dot == std::string::npos || (Slash != std::string::npos && Dot < Slash)) return std::string();
    return APath.substr(Dot);
}

std::string TPlaylist::TitleFromPath(const std::string& APath) {
    return FileTitlePart(APath);
}

std::string TPlaylist::ExpandPath(const std::string& APath) {
    if (APath.empty()) return std::string();
    std::string In = APath;
    if (In[0] != '/') {
        char Buf[4096];
        // If the working folder cannot be read, the relative path is returned unchanged.
        if (!getcwd(Buf, sizeof Buf)) return APath;
        In = WithSlash(Buf) + In;
    }
    // "." and ".." are resolved as text, without following links. A ".." at the root is dropped.
    // "/a/./b/../c//d" becomes "/a/c/d", and "/.." becomes "/".
    std::vector<std::pair<size_t, size_t>> Parts; // start and length of each kept component
    size_t Pos = 0;
    while (Pos < In.size()) {
        size_t End = In.find('/', Pos);
        if (End == std::string::npos) End = In.size();
        const size_t Len = End - Pos;
        // Empty components (from "//" or a trailing '/') and "." are skipped.
        if (Len == 0 || (Len == 1 && In[Pos] == '.')) {
        } else if (Len == 2 && In[Pos] == '.' && In[Pos + 1] == '.') {
            if (!Parts.empty()) Parts.pop_back();
        } else {
            Parts.emplace_back(Pos, Len);
        }
        Pos = End + 1;
    }
    std::string R;
    R.reserve(In.size());
    for (const auto& [S, L] : Parts) {
        R += '/';
        R.append(In, S, L);
    }
    return R.empty() ? "/" : R;
}

void TPlaylist::EditedLocked() {}

// An empty list gets -1. An out-of-range index goes to 0 rather than to the nearest end: three
// items with index 7 give 0.
void TPlaylist::FixIndexLocked() {
    const int32_t N = static_cast<int32_t>(FItems.size());
    const int32_t I = FIndex.load();
    if (N == 0)
        SetIndexValue(-1);
    else if (I < 0 || I >= N)
        SetIndexValue(0);
}

int32_t TPlaylist::AddFileLocked(const std::string& Full, bool Probe) {
    // FPathIndex maps each path to its position, and the rule FPathIndex[FItems[i].Path] == i
    // holds after every edit. A path already listed returns its existing position and adds
    // nothing.
    const auto Found = FPathIndex.find(Full);
    if (Found != FPathIndex.end()) return Found->second;
    TPlaylistItem Item;
    Item.Path = Full;
    Item.Title = TitleFromPath(Full);
    // A path that failed before is marked unplayable again right away, with its remembered
    // problem.
    KnownStateLocked(Item);
    const int32_t NewIndex = static_cast<int32_t>(FItems.size());
    FPathIndex.emplace(Full, NewIndex);
    FItems.push_back(std::move(Item));
    // With Probe set, the file is measured immediately, before the call returns.
    if (Probe) StoreMeasuredLocked(NewIndex, Full, ProbeFile(Full));
    // The first item added to an empty list becomes the current one.
    if (FIndex.load() < 0) SetIndexValue(0);
    EditedLocked();
    return NewIndex;
}

int32_t TPlaylist::AddFile(const std::string& APath, bool Probe) {
    const std::string Full = ExpandPath(APath);
    // The file-system checks run before the lock is taken. A missing file or one with a non-audio
    // extension gives -1.
    if (!FileExists(Full) || !IsAudioFile(ExtractExt(Full))) return -1;
    std::lock_guard<std::recursive_mutex> L(FLock);
    return AddFileLocked(Full, Probe);
}

namespace {
// One walk of a folder tree. Each folder is walked once, however many links
// lead to it; the kernel's virtual file systems are left out; and the walk
// ends early (Stopped) after CMaxWalkEntries entries, after CMaxWalkMs, or
// when Stop is requested, with what it had added so far.
struct TFolderWalk {
    static constexpr int64_t CMaxWalkEntries = 1000000;
    static constexpr uint64_t CMaxWalkMs = 20000;

    bool Recursive = true;
    std::function<int32_t(const std::string&)> Add;
    std::stop_token Stop;
    // Remembering (device, inode) stops loops through folder links and repeated walks of the same
    // folder.
    std::set<std::pair<uint64_t, uint64_t>> Seen; // (device, inode) of every folder walked
    // The 20-second limit counts from when the walk object is built.
    uint64_t Deadline = TickMs() + CMaxWalkMs;
    int64_t Entries = 0;
    bool Stopped = false;

    bool TimeToStop() {
        // Once Stopped is set it stays set.
        if (!Stopped && (Entries > CMaxWalkEntries || Stop.stop_requested() || TickMs() > Deadline))
            Stopped = true;
        return Stopped;
    }

    int32_t Walk(const std::string& Dir) {
        if (TimeToStop() || IsKernelFileSystem(Dir)) return 0;
        const auto Id = FolderIdentity(Dir);
        // A folder whose identity cannot be read comes back as (0, 0) and is skipped.
        if (Id == std::make_pair<uint64_t, uint64_t>(0, 0) || !Seen.insert(Id).second) return 0;
        int32_t Count = 0;
        for (const TDirEntry& E : FsSortedEntries(Dir)) {
            // The clock and the stop token are checked only on every 256th entry (256, 512, ...).
            // In between, only the latched flag is tested.
            if ((++Entries & 255) == 0 ? TimeToStop() : Stopped) break;
            if (E.IsFile && TPlaylist::IsAudioFile(TPlaylist::ExtractExt(E.Name))) {
                // Add returns the position of a path already listed, so Count also counts files
                // that were already in the playlist. Entries come sorted, and subfolders are
                // walked in that same order.
                if (Add(Dir + E.Name) >= 0) ++Count;
            } else if (E.IsDir && Recursive) {
                Count += Walk(Dir + E.Name + "/");
            }
        }
        return Count;
    }
};
} // namespace

int32_t TPlaylist::AddFolder(const std::string& ADir, bool Recursive, bool* Stopped, std::stop_token Stop) {
    if (Stopped) *Stopped = false;
    if (ADir.empty()) return 0;
    // The walk has seen each file's kind and the path is absolute already.
    TFolderWalk W;
    W.Recursive = Recursive;
    // The lock is taken per file, not for the whole walk, so other threads can use the playlist
    // during a long walk.
    W.Add = [this](const std::string& Full) {
        std::lock_guard<std::recursive_mutex> L(FLock);
        return AddFileLocked(Full, false);
    };
    W.Stop = std::move(Stop);
    // The path is made absolute and given a trailing slash so that Dir + E.Name forms the child's
    // path.
    const int32_t Count = W.Walk(WithSlash(ExpandPath(ADir)));
    if (Stopped) *Stopped = W.Stopped;
    return Count;
}

void TPlaylist::Remove(int32_t AIndex) {
    std::lock_guard<std::recursive_mutex> L(FLock);
    const int32_t N = static_cast<int32_t>(FItems.size());
    if (AIndex < 0 || AIndex >= N) return;
    FPathIndex.erase(FItems[static_cast<size_t>(AIndex)].Path);
    FItems.erase(FItems.begin() + AIndex);
    // Every item after the removed one moves down by one, so its path index entry is renumbered.
    for (size_t I = static_cast<size_t>(AIndex); I < FItems.size(); ++I)
        FPathIndex[FItems[I].Path] = static_cast<int32_t>(I);
    const int32_t NewCount = N - 1;
    const int32_t Cur = FIndex.load();
    // The current item is followed. With five items and current 3, removing 1 gives 2. Removing
    // the current item 3 keeps 3, which now names the next item. Removing the last item when it is
    // current moves to the new last.
    if (NewCount == 0)
        SetIndexValue(-1);
    else if (Cur >= NewCount)
        SetIndexValue(NewCount - 1);
    else if (Cur > AIndex)
        SetIndexValue(Cur - 1);
    EditedLocked();
}

namespace {
// Swaps items A and A+1 of the list and of its path index.
void SwapAdjacent(std::vector<TPlaylistItem>& Items, std::unordered_map<std::string, int32_t>& Index,
                  int32_t A) {
    // A + 1 must be inside the list; MoveUp and MoveDown check this before calling.
    std::swap(Items[static_cast<size_t>(A)], Items[static_cast<size_t>(A) + 1]);
    Index[Items[static_cast<size_t>(A)].Path] = A;
    Index[Items[static_cast<size_t>(A) + 1].Path] = A + 1;
}
} // namespace

void TPlaylist::MoveUp(int32_t AIndex) {
    std::lock_guard<std::recursive_mutex> L(FLock);
    if (AIndex < 1 || AIndex >= static_cast<int32_t>(FItems.size())) return;
    SwapAdjacent(FItems, FPathIndex, AIndex - 1);
    const int32_t Cur = FIndex.load();
    // The current index follows the moved items, so the same track stays current.
    if (Cur == AIndex)
        SetIndexValue(AIndex - 1);
    else if (Cur == AIndex - 1)
        SetIndexValue(AIndex);
    EditedLocked();
}

void TPlaylist::MoveDown(int32_t AIndex) {
    std::lock_guard<std::recursive_mutex> L(FLock);
    if (AIndex < 0 || AIndex >= static_cast<int32_t>(FItems.size()) - 1) return;
    SwapAdjacent(FItems, FPathIndex, AIndex);
    const int32_t Cur = FIndex.load();
    // The current index follows the moved items, as in MoveUp.
    if (Cur == AIndex)
        SetIndexValue(AIndex + 1);
    else if (Cur == AIndex + 1)
        SetIndexValue(AIndex);
    EditedLocked();
}

void TPlaylist::ClearLocked() {
    FItems.clear();
    FPathIndex.clear();
    SetIndexValue(-1);
    EditedLocked();
}

void TPlaylist::Clear() {
    std::lock_guard<std::recursive_mutex> L(FLock);
    ClearLocked();
}

void TPlaylist::SetIndex(int32_t AIndex) {
    std::lock_guard<std::recursive_mutex> L(FLock);
    const int32_t N = static_cast<int32_t>(FItems.size());
    // The index is clamped: with 10 items, 15 becomes 9 and -3 becomes 0.
    SetIndexValue(N == 0 ? -1 : std::clamp(AIndex, 0, N - 1));
}

bool TPlaylist::HasCurrent() {
    std::lock_guard<std::recursive_mutex> L(FLock);
    const int32_t I = FIndex.load();
    return I >= 0 && I < static_cast<int32_t>(FItems.size());
}

TPlaylistItem TPlaylist::Current() {
    std::lock_guard<std::recursive_mutex> L(FLock);
    // The lock is re-entrant, so GetItem can take it again. With no current item, an empty item
    // comes back.
    return GetItem(FIndex.load());
}

TPlaylistItem TPlaylist::PeekNext() {
    std::lock_guard<std::recursive_mutex> L(FLock);
    if (FItems.empty()) return {};
    int32_t Next = FIndex.load() + 1;
    // This wraps around: after the last item, or with index -1, the first item is next.
    if (Next >= static_cast<int32_t>(FItems.size()) || Next < 0) Next = 0;
    return FItems[static_cast<size_t>(Next)];
}

bool TPlaylist::Advance() {
    std::lock_guard<std::recursive_mutex> L(FLock);
    const int32_t N = static_cast<int32_t>(FItems.size());
    if (N == 0) {
        SetIndexValue(-1);
        return false;
    }
    int32_t Next = FIndex.load() + 1;
    // Moving past the end wraps to the first item.
    if (Next >= N || Next < 0) Next = 0;
    SetIndexValue(Next);
    return true;
}

bool TPlaylist::GoPrev() {
    std::lock_guard<std::recursive_mutex> L(FLock);
    const int32_t N = static_cast<int32_t>(FItems.size());
    if (N == 0) {
        SetIndexValue(-1);
        return false;
    }
    int32_t Prev = FIndex.load() - 1;
    // Going back from the first item, or from -1, wraps to the last item.
    if (Prev < 0 || Prev >= N) Prev = N - 1;
    SetIndexValue(Prev);
    return true;
}

bool TPlaylist::JumpRandom() {
    std::lock_guard<std::recursive_mutex> L(FLock);
    const int32_t N = static_cast<int32_t>(FItems.size());
    if (N == 0) {
        SetIndexValue(-1);
        return false;
    }
    if (N == 1) {
        SetIndexValue(0);
        return true;
    }
    std::uniform_int_distribution<int32_t> Dist(0, N - 1);
    const int32_t Cur = FIndex.load();
    int32_t Pick = Cur;
    // Up to 13 draws try to avoid repeating the current item. The last draw is used even if it
    // matches. With two items, a repeat has a chance of (1/2)^13.
    for (int Draw = 0; Draw < 13; ++Draw) {
        Pick = Dist(RandomGenerator());
        if (Pick != Cur) break;
    }
    SetIndexValue(Pick);
    return true;
}

// ---- File and documents --------------------------------------------------------------------

std::string TPlaylist::JsonEsc(const std::string& S) {
    return ::JsonEsc(S);
}

std::string TPlaylist::FormatDuration(double Sec) {
    if (!std::isfinite(Sec)) Sec = 0;
    char Buf[64];
    // The value has three fixed decimals and trailing zeros are then removed. 201.45 gives
    // "201.450", then "201.45"; 180 gives "180". A tiny negative such as -0.0001 gives "-0.000",
    // then "-0", then "0". A non-finite value becomes "0" so the JSON stays valid.
    const auto R = std::to_chars(Buf, Buf + sizeof Buf, Sec, std::chars_format::fixed, 3);
    std::string S(Buf, R.ptr);
    if (S.find('.') != std::string::npos) {
        while (!S.empty() && S.back() == '0')
            S.pop_back();
        if (!S.empty() && S.back() == '.') S.pop_back();
    }
    if (S == "-0") S = "0";
    return S;
}

void TPlaylist::SaveToFile(const std::string& APath) {
    std::lock_guard<std::recursive_mutex> L(FLock);
    const std::string Target = APath.empty() ? FFilePath : APath;
    std::string Text;
    Text.reserve(64 + FItems.size() * 128);
    Text += "{\r\n  \"index\": ";
    Text += std::to_string(FIndex.load());
    Text += ",\r\n  \"items\": [\r\n";
    for (size_t I = 0; I < FItems.size(); ++I) {
        const TPlaylistItem& It = FItems[I];
        Text += "    {\"path\":\"";
        Text += JsonEsc(It.Path);
        Text += "\",\"title\":\"";
        Text += JsonEsc(It.Title);
        Text += "\",\"artist\":\"";
        Text += JsonEsc(It.Artist);
        Text += "\",\"duration\":";
        Text += FormatDuration(It.DurationSec);
        Text += I + 1 < FItems.size() ? "},\r\n" : "}\r\n";
    }
    Text += "  ]\r\n}\r\n";
    // A nonzero result is an error number, described by strerror in the exception.
    if (const int Err = ReplaceFileText(Target, Text, 0644))
        throw std::runtime_error("Nao foi possivel gravar a playlist " + Target + ": " + std::strerror(Err));
    // Only a save to the playlist's own file clears the count of unsaved measurements.
    if (APath.empty() || APath == FFilePath) FDurDirty.store(0); // its own file has every measurement now
}

void TPlaylist::LoadFromFile(const std::string& APath) {
    // FilePath() holds the lock only to copy the path. The file is read without the lock.
    const std::string Path = APath.empty() ? FilePath() : APath;
    std::string Content;
    bool NotRegular = false;
    if (!ReadFileText(Path, Content, &NotRegular)) {
        // A link, a FIFO or a device in its place is put aside, so that the
        // next save writes a file of its own there.
        if (NotRegular) throw std::runtime_error(SetAsideNotice(Path, CNotAFile));
        // A missing or unreadable regular file leaves the list as it was.
        return;
    }

    // A file with something in it but no list is damaged: a copy is kept
    // before the next save replaces it.
    if (Content.find_first_not_of(" \t\r\n") != std::string::npos &&
        Content.find("\"items\"") == std::string::npos) {
        // Loading goes on after the copy is kept. It finds no paths and empties the list. The
        // notice waits for TakeLoadNotice.
        const std::string Notice = KeepDamagedCopy(Path, Content, "playlist ilegivel");
        std::lock_guard<std::recursive_mutex> L(FLock);
        FLoadNotice = Notice;
    }
    // The file is read and its files are looked for without the lock.
    int32_t Index = -1;
    const size_t IndexAt = Content.find("\"index\":");
    if (IndexAt != std::string::npos) {
        size_t P = IndexAt + 8;
        while (P < Content.size() && (Content[P] == ' ' || Content[P] == '\t'))
            ++P;
        size_t E = P;
        while (E < Content.size() && ((Content[E] >= '0' && Content[E] <= '9') || Content[E] == '-'))
            ++E;
        // Only digits and '-' after "index": are taken. "\"index\": 12," gives 12; a value that
        // cannot be read gives 0.
        Index = StrToIntDef(Content.substr(P, E - P), 0);
    }
    static const std::string CPathKey = "\"path\":\"";
    static const std::string CTitleKey = "\"title\":\"";
    std::vector<TPlaylistItem> Items;
    std::unordered_map<std::string, int32_t> Paths;
    Items.reserve(Content.size() / 96 + 1); // an item takes about 100 bytes of the file
    Paths.reserve(Content.size() / 96 + 1);
    // Items whose files are away (a music disk not mounted yet) are kept: the
    // documents mark them missing and the air skips them.
    size_t From = 0;
    for (;;) {
        const size_t KeyAt = Content.find(CPathKey, From);
        if (KeyAt == std::string::npos) break;
        size_t Close = 0;
        // Close receives the position of the value's closing quote, and the next search starts
        // after it.
        std::string Value = JsonUnesc(QuotedValueAt(Content, KeyAt + CPathKey.size(), Close));
        From = Close + 1;
        if (Value.empty()) continue;
        // Positions come from Items.size() at insertion, and only new paths are pushed, so the map
        // matches the final order. Only path and title are read from each item; artist and
        // duration are not.
        if (!Paths.try_emplace(Value, static_cast<int32_t>(Items.size())).second) continue; // listed once
        TPlaylistItem Item;
        // The title key counts when it begins within 200 characters of the path's end.
        const size_t TitleAt = Content.find(CTitleKey, Close);
        if (TitleAt != std::string::npos && TitleAt + CTitleKey.size() <= Close + 200) {
            size_t TitleEnd = 0;
            Item.Title = JsonUnesc(QuotedValueAt(Content, TitleAt + CTitleKey.size(), TitleEnd));
        } else {
            Item.Title = TitleFromPath(Value);
        }
        Item.Path = std::move(Value);
        Items.push_back(std::move(Item));
    }
    {
        std::lock_guard<std::recursive_mutex> L(FLock);
        // The new contents replace the old in one locked step, so other threads never see a
        // half-loaded list.
        ClearLocked();
        FItems = std::move(Items);
        FPathIndex = std::move(Paths);
        for (TPlaylistItem& It : FItems)
            KnownStateLocked(It);
        SetIndexValue(Index);
        // A stored index outside the new list becomes 0, or -1 when the list is empty.
        FixIndexLocked();
        // The measuring cursor restarts at the first item.
        FDurCursor = 0;
    }
    // The worker is started after FLock is released; EnsureDurWorker takes only FWakeLock.
    EnsureDurWorker();
}

std::string TPlaylist::TakeLoadNotice() {
    std::lock_guard<std::recursive_mutex> L(FLock);
    // The notice is handed out once and then cleared.
    return std::exchange(FLoadNotice, std::string());
}

void TPlaylist::DurationStats(int32_t& KnownCount, int32_t& TotalCount, double& KnownTotal,
                              double& EstimatedTotal) {
    int32_t Unplayable = 0;
    // Same as the full overload, with the unplayable count discarded.
    DurationStats(KnownCount, TotalCount, KnownTotal, EstimatedTotal, Unplayable);
}

void TPlaylist::DurationStats(int32_t& KnownCount, int32_t& TotalCount, double& KnownTotal,
                              double& EstimatedTotal, int32_t& UnplayableCount) {
    KnownCount = 0;
    TotalCount = 0;
    KnownTotal = 0;
    EstimatedTotal = 0;
    UnplayableCount = 0;
    std::lock_guard<std::recursive_mutex> L(FLock);
    TotalCount = static_cast<int32_t>(FItems.size());
    for (const TPlaylistItem& It : FItems) {
        if (DurationKnown(It.DurationSec)) {
            ++KnownCount;
            KnownTotal += It.DurationSec;
        } else if (It.State == TItemState::Unplayable) {
            ++UnplayableCount;
        }
    }
    // Only the items that can be played are expected to last the average.
    const int32_t Playable = TotalCount - UnplayableCount;
    // The average known duration is applied to every playable item. For example, 10 items with 4
    // known totalling 800 s and 2 unplayable give 8 × 200 = 1600 s. With no known durations the
    // estimate equals the known total, 0.
    EstimatedTotal = KnownCount > 0 && Playable > 0 ? Playable * (KnownTotal / KnownCount) : KnownTotal;
}

std::string TPlaylist::ToJson() {
    int32_t Known = 0, Total = 0, Unplayable = 0;
    double KnownTotal = 0, Est = 0;
    // The statistics take the lock on their own before the listing does.
    DurationStats(Known, Total, KnownTotal, Est, Unplayable);
    std::lock_guard<std::recursive_mutex> L(FLock);
    std::string J;
    J.reserve(128 + FItems.size() * 160);
    J += "{\"index\":" + std::to_string(FIndex.load());
    J += ",\"count\":" + std::to_string(FItems.size());
    J += ",\"durationKnown\":" + std::to_string(Known);
    J += ",\"totalDuration\":" + FormatDuration(KnownTotal);
    J += ",\"totalDurationEst\":" + FormatDuration(Est);
    J += ",\"unplayable\":" + std::to_string(Unplayable);
    J += ",\"items\":[";
    TFileChecker Checker;
    for (size_t I = 0; I < FItems.size(); ++I) {
        const TPlaylistItem& It = FItems[I];
        if (I > 0) J += ',';
        J += "{\"index\":";
        J += std::to_string(I);
        J += ",\"path\":\"";
        J += JsonEsc(It.Path);
        J += "\",\"title\":\"";
        J += JsonEsc(It.Title);
        J += "\",\"artist\":\"";
        J += JsonEsc(It.Artist);
        J += "\",\"duration\":";
        J += FormatDuration(It.DurationSec);
        J += ",\"state\":\"";
        // An item with a known duration is always reported as measured, whatever State holds. A
        // problem is shown only for unplayable items.
        J += ItemStateName(DurationKnown(It.DurationSec) ? TItemState::Measured : It.State);
        J += "\",\"problem\":\"";
        J += JsonEsc(It.State == TItemState::Unplayable ? It.Problem : std::string());
        J += '"';
        // "missing" is added when the path is not a file at the moment the listing is built.
        if (!Checker.IsFile(It.Path)) J += ",\"missing\":true";
        J += '}';
    }
    J += "]}";
    return J;
}

// ---- Durations --------------------------------------------------------------------------------

std::string TPlaylist::ProbeToolFolder() {
    std::lock_guard<std::mutex> L(GToolLock);
    // One tool folder is shared by every playlist. Empty means the program's own folder.
    return GToolFolder.empty() ? ExeFolder() : GToolFolder;
}

void TPlaylist::SetProbeToolFolder(const std::string& Dir) {
    std::lock_guard<std::mutex> L(GToolLock);
    GToolFolder = Dir.empty() ? std::string() : WithSlash(Dir);
}

TProbeInfo TPlaylist::ProbeFile(const std::string& APath) {
    return ProbeFileUnless(APath, nullptr);
}

TProbeInfo TPlaylist::ProbeFileUnless(const std::string& APath, const std::atomic<bool>* Abort) {
    // An empty or missing path gives an empty result: not conclusive, duration 0. Any exception
    // thrown while measuring also gives that result.
    if (APath.empty() || !FileExists(APath)) return {};
    try {
        return RunProbe(APath, Abort);
    } catch (...) {
        return {};
    }
}

double TPlaylist::ProbeDuration(const std::string& APath) {
    return ProbeFile(APath).DurationSec;
}

double TPlaylist::ProbeFileDuration(const std::string& APath) {
    return ProbeDuration(APath);
}

double TPlaylist::ParseDurationToken(const std::string& TimeS) {
    // The token must have two colons, as in "H:M:S". "01:02:03.5" gives 3600 + 120 + 3.5 = 3723.5.
    // Hours or minutes that cannot be read count as 0. A negative total, as from "-1:00:00", comes
    // back as 0.
    const size_t C1 = TimeS.find(':');
    if (C1 == std::string::npos) return 0;
    const size_t C2 = TimeS.find(':', C1 + 1);
    if (C2 == std::string::npos) return 0;
    const int32_t H = StrToIntDef(TimeS.substr(0, C1), 0);
    const int32_t M = StrToIntDef(TimeS.substr(C1 + 1, C2 - C1 - 1), 0);
    double S = 0;
    // At most 16 characters of the seconds part are parsed.
    if (!ParseDecimal(TimeS.substr(C2 + 1, 16), S)) S = 0;
    const double R = H * 3600.0 + M * 60.0 + S;
    return R < 0 ? 0 : R;
}

void TPlaylist::SetItemDuration(int32_t AIndex, double ASec) {
    std::lock_guard<std::recursive_mutex> L(FLock);
    if (AIndex < 0 || AIndex >= static_cast<int32_t>(FItems.size())) return;
    TPlaylistItem& It = FItems[static_cast<size_t>(AIndex)];
    // A negative or non-finite value is stored as 0. State and problem change only when the value
    // counts as known.
    It.DurationSec = ASec < 0 || !std::isfinite(ASec) ? 0 : ASec;
    if (DurationKnown(It.DurationSec)) {
        It.State = TItemState::Measured;
        It.Problem.clear();
    }
}

bool TPlaylist::StoreMeasuredLocked(int32_t AIndex, const std::string& APath, const TProbeInfo& Info) {
    if (AIndex < 0 || AIndex >= static_cast<int32_t>(FItems.size())) return false;
    TPlaylistItem& It = FItems[static_cast<size_t>(AIndex)];
    // The path is checked again because the measurement ran without the lock, and the item at this
    // index may have changed.
    if (It.Path != APath) return false; // the list changed while the file was measured
    const bool Known = DurationKnown(Info.DurationSec);
    if (!Known && !Info.Conclusive) return false; // it said nothing about the file
    It.DurationSec = Info.DurationSec;
    // A missing title tag falls back to the file's name. The artist is replaced even when empty.
    It.Title = Info.Title.empty() ? TitleFromPath(It.Path) : Info.Title;
    It.Artist = Info.Artist;
    It.State = Known ? TItemState::Measured : TItemState::Unplayable;
    It.Problem = Known ? std::string() : Info.Problem;
    if (Known) {
        FFailed.erase(APath);
    } else {
        // The file's size and modification time are remembered, so ShouldMeasureLocked measures it
        // again only after it changes. A file whose size and time cannot be read is remembered
        // with size -1.
        TFailed& F = FFailed[APath];
        if (!FileSignature(APath, F.Size, F.MTimeNs)) F.Size = -1;
        F.Problem = Info.Problem;
        F.NextLook = TickMs() + FBackoffMs;
    }
    return true;
}

double TPlaylist::EnsureDuration(int32_t AIndex) {
    TPlaylistItem It;
    {
        std::lock_guard<std::recursive_mutex> L(FLock);
        if (AIndex < 0 || AIndex >= static_cast<int32_t>(FItems.size())) return 0;
        // The item is copied so the tool can run without holding the lock.
        It = FItems[static_cast<size_t>(AIndex)];
    }
    if (DurationKnown(It.DurationSec)) return It.DurationSec;
    const TProbeInfo Info = ProbeFileUnless(It.Path, &FStopping);
    // An inconclusive result from an aborted measurement is not stored. The measured duration is
    // returned even when the list changed and nothing was stored.
    if (DurationKnown(Info.DurationSec) || (Info.Conclusive && !FStopping.load())) {
        std::lock_guard<std::recursive_mutex> L(FLock);
        StoreMeasuredLocked(AIndex, It.Path, Info);
    }
    return Info.DurationSec;
}

void TPlaylist::SetProbeBackoffMs(uint64_t Ms) {
    std::lock_guard<std::recursive_mutex> L(FLock);
    FBackoffMs = Ms;
    // Pending retry times are cleared and every failed file may be looked at again at once. It is
    // measured again only if it has changed.
    FRetryAt.clear();
    for (auto& [Path, F] : FFailed)
        F.NextLook = 0;
}

int32_t TPlaylist::ProbeNextMissing(int32_t MaxN) {
    if (MaxN < 1) MaxN = 1;
    int32_t Count = 0;
    {
        std::lock_guard<std::recursive_mutex> L(FLock);
        Count = static_cast<int32_t>(FItems.size());
        if (Count == 0) return 0;
        if (FDurCursor < 0 || FDurCursor >= Count) FDurCursor = 0;
    }
    int32_t Stored = 0;
    // One call makes at most one lap of the list as it was sized at the start, and ends early
    // after MaxN stored durations or once stopping begins.
    for (int32_t Pass = 0; Stored < MaxN && Pass < Count && !FStopping.load(); ++Pass) {
        int32_t I = 0;
        std::string Path;
        bool Measure = false;
        {
            std::lock_guard<std::recursive_mutex> L(FLock);
            const int32_t N = static_cast<int32_t>(FItems.size());
            if (N == 0) return Stored;
            if (FDurCursor >= N || FDurCursor < 0) FDurCursor = 0;
            I = FDurCursor;
            const TPlaylistItem& It = FItems[static_cast<size_t>(I)];
            Path = It.Path;
            // The cursor moves on before the measurement, so the next pass starts after this item
            // even when measuring it fails.
            FDurCursor = I + 1 >= N ? 0 : I + 1;
            if (!DurationKnown(It.DurationSec)) Measure = ShouldMeasureLocked(I);
        }
        if (!Measure) continue;
        const TProbeInfo Info = ProbeFileUnless(Path, &FStopping);
        std::lock_guard<std::recursive_mutex> L(FLock);
        if (FStopping.load()) break; // an aborted measurement says nothing about the file
        if (!DurationKnown(Info.DurationSec)) {
            // An unplayable file is left alone until it changes; one whose
            // measurement said nothing, for a while.
            if (!StoreMeasuredLocked(I, Path, Info)) FRetryAt[Path] = TickMs() + FBackoffMs;
            continue;
        }
        if (!StoreMeasuredLocked(I, Path, Info)) continue;
        FRetryAt.erase(Path);
        ++Stored;
        // fetch_add returns the old count, so the eighth stored duration triggers a save. The
        // counter is reset before saving, so it stays reset even when the save throws.
        if (FDurDirty.fetch_add(1) + 1 >= 8) {
            FDurDirty.store(0);
            try {
                SaveToFile();
            } catch (...) {
            }
        }
    }
    return Stored;
}

void TPlaylist::KnownStateLocked(TPlaylistItem& Item) const {
    const auto Failed = FFailed.find(Item.Path);
    // Items without a remembered failure are left untouched.
    if (Failed == FFailed.end()) return;
    Item.State = TItemState::Unplayable;
    Item.Problem = Failed->second.Problem;
}

bool TPlaylist::ShouldMeasureLocked(int32_t AIndex) {
    TPlaylistItem& It = FItems[static_cast<size_t>(AIndex)];
    const uint64_t Now = TickMs();
    const auto Retry = FRetryAt.find(It.Path);
    // A pending retry time blocks the item first. A file with no remembered failure is then always
    // measured.
    if (Retry != FRetryAt.end() && Now < Retry->second) return false;
    const auto Failed = FFailed.find(It.Path);
    if (Failed == FFailed.end()) return true;
    TFailed& F = Failed->second;
    KnownStateLocked(It);
    if (Now < F.NextLook) return false;
    // Each look at a failed file pushes the next one a full backoff away, so its size and time are
    // read at most once per backoff period.
    F.NextLook = Now + FBackoffMs;
    int64_t Size = -1, MTime = 0;
    if (!FileSignature(It.Path, Size, MTime)) Size = -1;
    return Size != F.Size || MTime != F.MTimeNs; // measured again once it has changed
}

void TPlaylist::WorkerLoop(std::stop_token Stop) {
    while (!Stop.stop_requested()) {
        int32_t Stored = 0;
        try {
            // Each round measures up to two items. An exception from a round is swallowed so the
            // worker keeps running.
            Stored = ProbeNextMissing(2);
        } catch (...) {
        }
        std::unique_lock<std::mutex> L(FWakeLock);
        // After storing something the worker waits 30 ms, otherwise 400 ms. The always-false
        // predicate means only the timeout or a stop request ends the wait.
        FWake.wait_for(L, Stop, std::chrono::milliseconds(Stored > 0 ? 30 : 400), [] { return false; });
    }
}

void TPlaylist::EnsureDurWorker() {
    std::lock_guard<std::mutex> L(FWakeLock);
    // The worker is created once, and never after destruction has begun.
    if (FDurWorker || FClosing) return;
    FDurWorker = std::make_unique<std::jthread>([this](std::stop_token Stop) { WorkerLoop(Stop); });
}

void TPlaylist::StartOneShotProbe(int32_t AIndex, const std::string& APath) {
    std::lock_guard<std::mutex> L(FWakeLock);
    if (FClosing) return;
    // Finished threads are dropped first. Their jthreads join as they are removed, which returns
    // at once because they are done.
    FProbeThreads.remove_if([](const TOneShot& P) { return P.Done->load(); });
    auto Done = std::make_shared<std::atomic<bool>>(false);
    // The shared Done flag lets the list tell a finished thread from a running one. The
    // measurement uses the path found at AIndex at that time. APath only decides whether to
    // measure at all.
    FProbeThreads.push_back(TOneShot{Done, std::jthread([this, AIndex, APath, Done] {
                                         try {
                                             if (!APath.empty()) EnsureDuration(AIndex);
                                         } catch (...) {
                                         }
                                         Done->store(true);
                                     })});
}

void TDurationProbeThread::Start(TPlaylist& APlaylist, int32_t AIndex, const std::string& APath) {
    // The playlist owns the thread, so its destructor joins it.
    APlaylist.StartOneShotProbe(AIndex, APath);
}
