// Where the program's files live.
//
// The executable's folder holds the program (and possibly FFmpeg); the data
// folder holds the profile, playlists, slot files and logs. Both are returned
// with a trailing '/'.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

std::string ExeFolder();
// The full path of the running executable (empty when unknown).
std::string ExePath();

// The data folder chosen at start-up (SetDataFolder); until then the
// executable's folder.
std::string DataFolder();
void SetDataFolder(const std::string& Dir);

// --data-dir value if given, else RIDIZIDAZE_HOME, else the executable's folder
// when writable, else $XDG_DATA_HOME/ridizidaze (default ~/.local/share/ridizidaze).
std::string ChooseDataFolder(const std::string& CommandLineDir);

// S with a trailing '/' (an empty S gives "/").
std::string WithSlash(std::string S);
// The folders of a search path such as PATH's value: split at every ':', no
// quoting; an empty entry is skipped rather than taken as the current folder.
std::vector<std::string> SearchPathFolders(const std::string& PathValue);

// Appends Line plus CR LF to the file (created when missing), in one write;
// errors are ignored (logs must never stop the program). A file that has
// reached the log size limit is first renamed to its rotated name (replacing
// the older one), so a log never holds much more than the limit and one old
// file is kept.
void AppendTextLine(const std::string& Path, const std::string& Line);

// Whether two paths name the same file as written: exact on Linux, whose file
// systems tell "Song.mp3" and "song.mp3" apart.
bool SamePath(const std::string& A, const std::string& B);
// Path made absolute against the current folder ("." and ".." resolved);
// unchanged when it cannot be.
std::string ExpandFileName(const std::string& Path);

// "dir/name.1.ext" for "dir/name.ext" ("name.1" without an extension).
std::string RotatedLogName(const std::string& Path);

// The size at which a log is rotated: RIDIZIDAZE_LOG_LIMIT (bytes, at least
// 1024) when set, else 10 MB. SetLogSizeLimit replaces it (0: back to that).
uint64_t LogSizeLimit();
void SetLogSizeLimit(uint64_t Bytes);

bool FileExists(const std::string& Path); // a regular file (or link to one)
// Size and modification time (nanoseconds) of a file, following links: tells
// when a file has changed since it was last looked at. False when it cannot
// be read.
bool FileSignature(const std::string& Path, int64_t& Size, int64_t& MTimeNs);
bool DirectoryExists(const std::string& Path); // a folder (or link to one)
// Creates the folder and every missing parent; true when it exists afterwards.
bool ForceDirectories(const std::string& Path);

// Writes Text to a new file beside Path (permissions Mode), flushes it to disk
// and renames it over Path, so a crash or a full disk leaves either the old or
// the new file, never a truncated one. A link at Path is itself replaced: what
// it points at is never written. Returns 0, or the errno of the failure (the
// temporary file is removed then).
int ReplaceFileText(const std::string& Path, const std::string& Text, unsigned Mode);
// The whole file into Text; false when it cannot be read. Only a regular file
// is read: a link, a FIFO or a device at Path is neither followed nor read
// (NotRegular, when given, tells that case from a missing file or a folder).
bool ReadFileText(const std::string& Path, std::string& Text, bool* NotRegular = nullptr);
// Renames what is at Path (a damaged file, a link, a FIFO) to
// "Path.bad-YYYYMMDD-HHMMSS" beside it, so that nothing written later
// replaces it; the new path, or empty when it could not be renamed.
std::string SetAsideFile(const std::string& Path);
// A free "Path.bad-YYYYMMDD-HHMMSS" name beside Path (empty when none).
std::string AsideName(const std::string& Path);
// True when only the file's owner may read or write it.
bool IsOwnerOnlyFile(const std::string& Path);
// SetAsideFile, and the line for the log that says why and where it went.
std::string SetAsideNotice(const std::string& Path, const std::string& Why);
// A copy of a damaged file's Text beside it (at AsideName), kept before the
// file is written again, and the line for the log.
std::string KeepDamagedCopy(const std::string& Path, const std::string& Text, const std::string& Why);
// The reason SetAsideNotice gives for what is not a regular file.
inline constexpr const char* CNotAFile = "nao e um arquivo comum";

// One entry of a folder, links followed (a link to nothing is neither).
struct TDirEntry {
    std::string Name;
    bool IsDir = false;
    bool IsFile = false; // a regular file
    int64_t Size = -1;   // of a file, when asked for
};
// Calls Each for every entry of the folder but "." and "..", hidden ones
// included, in the file system's order; false when it cannot be read. The
// size of a file is read when WantSize says so for its name.
bool ForEachDirEntry(const std::string& Dir, const std::function<void(const TDirEntry&)>& Each,
                     const std::function<bool(const std::string& Name)>& WantSize = nullptr);
// The places a user browses from: "/", the home folder, and the mount points
// under /media, /mnt and /run/media, in that order.
std::vector<std::string> ListDrives();
// Device and inode of a folder (0, 0 when it cannot be read): tells when a
// walk through links comes back to a folder it is in.
std::pair<uint64_t, uint64_t> FolderIdentity(const std::string& Dir);
// True for a folder of one of the kernel's virtual file systems (/proc, /sys,
// cgroups, debugfs ...), which hold no music and may never end.
bool IsKernelFileSystem(const std::string& Dir);

// Tells whether paths name regular files (or links to one). Paths that follow
// each other in one folder are checked without looking the folder up again,
// and once many of them come from one folder its listing is read instead.
class TFileChecker {
  public:
    TFileChecker() = default;
    ~TFileChecker();
    TFileChecker(const TFileChecker&) = delete;
    TFileChecker& operator=(const TFileChecker&) = delete;
    bool IsFile(const std::string& Path);

  private:
    std::string FDir;
    int FDirFd = -1;
    int FAsked = 0;                         // paths asked in FDir so far
    bool FListed = false;                   // FFiles holds FDir's regular files
    std::unordered_set<std::string> FFiles; // names
};
