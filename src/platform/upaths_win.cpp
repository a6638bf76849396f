/*
 * Wraps Win32 and std::filesystem calls behind the program's UTF-8 path functions: folder lookup,
 * existence checks, directory listing, log appends and file replacement. Text is widened on the
 * way into each Windows call and narrowed on the way out. The executable's folder, a settable data
 * folder and a choice among command line, environment and per-user folders decide where the
 * program keeps its files. TFileChecker caches one folder's listing, so repeated existence checks
 * within that folder are cheap. GPathsLock guards only the data folder setting; the other
 * functions keep no shared state.
 */
#include "base/utext.h"
#include "platform/uclock.h"
#include "platform/upaths.h"
#include "platform/uwide_win.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;

// Paths are UTF-8 text; '\' and '/' both separate folders, and the ones the
// program makes itself end in '\'.

namespace {
// Guards GDataFolder, which DataFolder and SetDataFolder reach from any thread.
std::mutex GPathsLock;
// Empty until SetDataFolder runs; DataFolder then falls back to the executable's folder.
std::string GDataFolder;
bool IsSeparator(char C) {
    return C == '\\' || C == '/';
}

fs::path PathOf(const std::string& Utf8) {
    return fs::path(Widen(Utf8));
}

std::string TextOf(const fs::path& P) {
    return Narrow(P.wstring());
}

// Attributes of the file or folder at Path, links followed; false when it
// cannot be read.
bool ReadAttributes(const std::string& Path, WIN32_FILE_ATTRIBUTE_DATA& Data) {
    // FILE_FLAG_BACKUP_SEMANTICS lets the handle open a folder as well as a file, and opening a
    // handle rather than querying by name follows a link to its target.
    HANDLE H = CreateFileW(Widen(Path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (H == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION Info{};
    const bool Ok = GetFileInformationByHandle(H, &Info);
    CloseHandle(H);
    if (!Ok) return false;
    // Only the attributes and size are copied; the other fields of Data are left as they were.
    Data.dwFileAttributes = Info.dwFileAttributes;
    Data.nFileSizeHigh = Info.nFileSizeHigh;
    Data.nFileSizeLow = Info.nFileSizeLow;
    return true;
}

// Win32 error codes become errno values for callers that report errno; any code not listed becomes
// EIO.
int ErrnoOf(DWORD Code) {
    switch (Code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
        return EEXIST;
    default:
        return EIO;
    }
}
} // namespace

std::string WithSlash(std::string S) {
    // An empty string becomes "\" and "C:\a" becomes "C:\a\"; a trailing '/' is kept as it is.
    if (S.empty() || !IsSeparator(S.back())) S += '\\';
    return S;
}

void AppendTextLine(const std::string& Path, const std::string& Line) {
    const std::string Text = Line + "\r\n";
    const std::wstring W = Widen(Path);
    WIN32_FILE_ATTRIBUTE_DATA Data{};
    // Once the log reaches LogSizeLimit() bytes it is renamed to its rotated name, replacing an
    // older rotated copy, and the open below starts a new file.
    if (GetFileAttributesExW(W.c_str(), GetFileExInfoStandard, &Data) &&
        ((static_cast<uint64_t>(Data.nFileSizeHigh) << 32) | Data.nFileSizeLow) >= LogSizeLimit())
        MoveFileExW(W.c_str(), Widen(RotatedLogName(Path)).c_str(), MOVEFILE_REPLACE_EXISTING);
    // Appending: every write goes to the end, also with another writer.
    HANDLE H =
        CreateFileW(W.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A log that cannot be opened drops the line without reporting it.
    if (H == INVALID_HANDLE_VALUE) return;
    DWORD Done = 0;
    WriteFile(H, Text.data(), static_cast<DWORD>(Text.size()), &Done, nullptr);
    CloseHandle(H);
}

std::string ExePath() {
    std::wstring Buf(MAX_PATH, L'\0');
    for (;;) {
        // The result equals the buffer size when the name was cut off. For example, a
        // 300-character path in a 260-character buffer returns 260, so the buffer grows to 520 and
        // the next call returns 300.
        const DWORD N = GetModuleFileNameW(nullptr, Buf.data(), static_cast<DWORD>(Buf.size()));
        // On failure the result is empty, and ExeFolder then answers ".\".
        if (N == 0) return {};
        if (N < Buf.size()) {
            Buf.resize(N);
            return Narrow(Buf);
        }
        Buf.resize(Buf.size() * 2);
    }
}

std::string ExeFolder() {
    const std::string Exe = ExePath();
    const size_t Slash = Exe.find_last_of("\\/");
    // The result keeps the trailing separator, so "C:\app\x.exe" gives "C:\app\".
    return Slash == std::string::npos ? ".\\" : Exe.substr(0, Slash + 1);
}

std::string DataFolder() {
    std::lock_guard<std::mutex> L(GPathsLock);
    // The fallback is computed on each call and is not stored.
    return GDataFolder.empty() ? ExeFolder() : GDataFolder;
}

void SetDataFolder(const std::string& Dir) {
    // The expansion runs outside the lock, since it touches only its argument.
    const std::string Abs = ExpandFileName(Dir);
    std::lock_guard<std::mutex> L(GPathsLock);
    GDataFolder = WithSlash(Abs.empty() ? Dir : Abs);
}

namespace {
// Whether the program may create files in Folder: a probe file is made and
// removed at once (the folder's access rights, not its read-only attribute,
// decide this on Windows).
bool FolderWritable(const std::string& Folder) {
    const std::wstring Probe =
        Widen(WithSlash(Folder) + "ridizidaze-probe-" + std::to_string(GetCurrentProcessId()));
    // CREATE_NEW together with delete-on-close leaves nothing behind. The process id in the name
    // keeps two instances from probing with the same file.
    HANDLE H = CreateFileW(Probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (H == INVALID_HANDLE_VALUE) return false;
    CloseHandle(H);
    return true;
}
} // namespace

std::string ChooseDataFolder(const std::string& CommandLineDir) {
    // Precedence is the command-line folder, then RIDIZIDAZE_HOME, then the executable's folder
    // when it is writable, then a RidizIdaze folder under APPDATA, LOCALAPPDATA or TEMP, in that
    // order.
    if (!CommandLineDir.empty()) return WithSlash(CommandLineDir);
    if (std::string Home = EnvText("RIDIZIDAZE_HOME"); !Home.empty()) return WithSlash(Home);
    const std::string Exe = ExeFolder();
    if (FolderWritable(Exe)) return Exe;
    std::string Base = EnvText("APPDATA");
    if (Base.empty()) Base = EnvText("LOCALAPPDATA");
    if (Base.empty()) Base = EnvText("TEMP");
    return WithSlash(Base) + "RidizIdaze\\";
}

std::vector<std::string> SearchPathFolders(const std::string& PathValue) {
    std::vector<std::string> Folders;
    size_t Start = 0;
    for (;;) {
        const size_t End = PathValue.find(';', Start);
        // When no ';' is left, End is npos, which as a count means the rest of the string.
        std::string Entry = PathValue.substr(Start, End == std::string::npos ? End : End - Start);
        // An entry may be quoted (it then may hold a ';'-free path with blanks).
        if (Entry.size() >= 2 && Entry.front() == '"' && Entry.back() == '"')
            Entry = Entry.substr(1, Entry.size() - 2);
        // Empty entries are dropped. For example, "a;;"b c";" gives "a" and "b c".
        if (!Entry.empty()) Folders.push_back(std::move(Entry));
        if (End == std::string::npos) break;
        Start = End + 1;
    }
    return Folders;
}

bool SamePath(const std::string& A, const std::string& B) {
    // NTFS names compare without regard to letter case, and either separator works.
    std::wstring X = Widen(A), Y = Widen(B);
    std::replace(X.begin(), X.end(), L'/', L'\\');
    std::replace(Y.begin(), Y.end(), L'/', L'\\');
    // The compare is ordinal and ignores case, but ".." and trailing separators are not resolved.
    // So "C:\a" matches "c:/A", while "C:\a\" does not match "C:\a".
    return CompareStringOrdinal(X.c_str(), static_cast<int>(X.size()), Y.c_str(), static_cast<int>(Y.size()),
                                TRUE) == CSTR_EQUAL;
}

std::string ExpandFileName(const std::string& Path) {
    if (Path.empty()) return Path;
    const std::wstring W = Widen(Path);
    // With no buffer, the call returns the length needed, terminator included.
    const DWORD N = GetFullPathNameW(W.c_str(), 0, nullptr, nullptr);
    if (N == 0) return Path;
    std::wstring Full(N, L'\0');
    const DWORD Got = GetFullPathNameW(W.c_str(), N, Full.data(), nullptr);
    // A second result at least N long means the answer no longer fits, and the input is then
    // returned unchanged, as on any failure.
    if (Got == 0 || Got >= N) return Path;
    Full.resize(Got);
    return Narrow(Full);
}

bool FileExists(const std::string& Path) {
    WIN32_FILE_ATTRIBUTE_DATA D{};
    return !Path.empty() && ReadAttributes(Path, D) && !(D.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& Path) {
    WIN32_FILE_ATTRIBUTE_DATA D{};
    return !Path.empty() && ReadAttributes(Path, D) && (D.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool ForceDirectories(const std::string& Path) {
    std::error_code Ec;
    // The error is ignored: the result depends only on whether the folder exists afterwards, so an
    // existing folder also gives true.
    fs::create_directories(PathOf(Path), Ec);
    return DirectoryExists(Path);
}

std::string ResolveLinkTarget(const std::string& Path) {
    const DWORD Attr = GetFileAttributesW(Widen(Path).c_str());
    // Anything that is not a link, or whose attributes cannot be read, is returned as given.
    if (Attr == INVALID_FILE_ATTRIBUTES || !(Attr & FILE_ATTRIBUTE_REPARSE_POINT)) return Path;
    std::error_code Ec;
    const fs::path Target = fs::canonical(PathOf(Path), Ec);
    return Ec ? Path : TextOf(Target);
}

int ReplaceFileText(const std::string& Path, const std::string& Text,
                    unsigned /*Mode: the folder's access rights apply*/) {
    // Returns 0 on success, or an errno value. The text is first written to a temporary file
    // beside the target and then renamed over it, so the target never holds half-written text.
    if (DirectoryExists(Path)) return EISDIR;
    const std::wstring Target = Widen(Path);
    std::wstring Tmp;
    HANDLE H = INVALID_HANDLE_VALUE;
    // Names collide only when ERROR_FILE_EXISTS is returned, and only that error leads to another
    // try; the tick count plus Try changes the name on each pass.
    for (unsigned Try = 0; Try < 100 && H == INVALID_HANDLE_VALUE; ++Try) {
        Tmp = Target + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
              std::to_wstring(GetTickCount64() + Try);
        H = CreateFileW(Tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (H == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return ErrnoOf(GetLastError());
    }
    if (H == INVALID_HANDLE_VALUE) return EEXIST;
    // Removes the temporary file on any failure after it was created; the target is left
    // untouched.
    auto Fail = [&](DWORD Code) {
        if (H != INVALID_HANDLE_VALUE) CloseHandle(H);
        DeleteFileW(Tmp.c_str());
        return ErrnoOf(Code);
    };
    const char* P = Text.data();
    size_t Left = Text.size();
    while (Left > 0) {
        DWORD Done = 0;
        // Each WriteFile takes a DWORD count, so large texts go out in pieces of at most 1 GiB.
        const DWORD Chunk = static_cast<DWORD>(std::min<size_t>(Left, 1u << 30));
        if (!WriteFile(H, P, Chunk, &Done, nullptr)) return Fail(GetLastError());
        P += Done;
        Left -= Done;
    }
    // Flushing before the rename puts the contents on disk before the name points at them.
    if (!FlushFileBuffers(H)) return Fail(GetLastError());
    CloseHandle(H);
    // H is marked closed, so a failed rename does not close it a second time inside Fail.
    H = INVALID_HANDLE_VALUE;
    if (!MoveFileExW(Tmp.c_str(), Target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return Fail(GetLastError());
    return 0;
}

bool ReadFileText(const std::string& Path, std::string& Text, bool* NotRegular) {
    Text.clear();
    // NotRegular becomes true only when the path opened but is not a disk file.
    if (NotRegular) *NotRegular = false;
    HANDLE H =
        CreateFileW(Widen(Path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (H == INVALID_HANDLE_VALUE) return false;
    // Only a file on disk is read, never a pipe or a device.
    if (GetFileType(H) != FILE_TYPE_DISK) {
        if (NotRegular) *NotRegular = true;
        CloseHandle(H);
        return false;
    }
    char Buf[65536];
    bool Ok = true;
    for (;;) {
        DWORD N = 0;
        // After a read error, Text keeps the bytes read before it, and the function returns false.
        if (!ReadFile(H, Buf, sizeof Buf, &N, nullptr)) {
            Ok = false;
            break;
        }
        if (N == 0) break;
        Text.append(Buf, N);
    }
    CloseHandle(H);
    return Ok;
}

bool ForEachDirEntry(const std::string& Dir, const std::function<void(const TDirEntry&)>& Each,
                     const std::function<bool(const std::string& Name)>& WantSize) {
    WIN32_FIND_DATAW F{};
    HANDLE H = FindFirstFileExW(Widen(WithSlash(Dir) + "*").c_str(), FindExInfoBasic, &F,
                                FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    // An empty folder yields ERROR_FILE_NOT_FOUND; it still counts as success, with no calls to
    // Each. Any other failure gives false.
    if (H == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND && DirectoryExists(Dir);
    TDirEntry Entry;
    do {
        const std::wstring Name = F.cFileName;
        if (Name == L"." || Name == L"..") continue;
        Entry.Name = Narrow(Name);
        Entry.IsDir = F.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        Entry.IsFile = !Entry.IsDir;
        // Entry is reused for each name, so every field is reset here. Size stays -1 unless the
        // entry is a file and WantSize asks for it.
        Entry.Size = -1;
        if (F.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // A link: what it points at decides (nothing, when it points nowhere).
            WIN32_FILE_ATTRIBUTE_DATA D{};
            const bool Ok = ReadAttributes(WithSlash(Dir) + Entry.Name, D);
            // A link whose target cannot be read is reported as neither a folder nor a file.
            Entry.IsDir = Ok && (D.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
            Entry.IsFile = Ok && !Entry.IsDir;
            if (Ok) {
                F.nFileSizeHigh = D.nFileSizeHigh;
                F.nFileSizeLow = D.nFileSizeLow;
            }
        }
        if (Entry.IsFile && WantSize && WantSize(Entry.Name))
            Entry.Size =
                static_cast<int64_t>((static_cast<uint64_t>(F.nFileSizeHigh) << 32) | F.nFileSizeLow);
        Each(Entry);
    } while (FindNextFileW(H, &F));
    FindClose(H);
    return true;
}

std::vector<std::string> ListDrives() {
    std::vector<std::string> R;
    const DWORD Mask = GetLogicalDrives();
    for (int I = 0; I < 26; ++I)
        if (Mask & (1u << I)) R.push_back(std::string(1, static_cast<char>('A' + I)) + ":\\");
    return R;
}

std::pair<uint64_t, uint64_t> FolderIdentity(const std::string& Dir) {
    HANDLE H = CreateFileW(Widen(Dir).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // {0,0} means unknown: the path could not be opened or is not a folder.
    if (H == INVALID_HANDLE_VALUE) return {0, 0};
    BY_HANDLE_FILE_INFORMATION Info{};
    const bool Ok =
        GetFileInformationByHandle(H, &Info) && (Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    CloseHandle(H);
    if (!Ok) return {0, 0};
    // Volume serial number plus file index name a folder on its volume, whatever path reached it.
    return {Info.dwVolumeSerialNumber,
            (static_cast<uint64_t>(Info.nFileIndexHigh) << 32) | Info.nFileIndexLow};
}

TFileChecker::~TFileChecker() = default;

bool TFileChecker::IsFile(const std::string& Path) {
    const size_t Slash = Path.find_last_of("\\/");
    // A path with no folder part, or one ending in a separator, skips the cache.
    if (Path.empty() || Slash == std::string::npos || Slash + 1 == Path.size()) return FileExists(Path);
    // A separator at position 0 keeps the root "\" as the folder, so the folder part is never
    // empty.
    const size_t DirLen = Slash == 0 ? 1 : Slash;
    // A new folder drops everything cached for the previous one.
    if (FDir.size() != DirLen || FDir.compare(0, DirLen, Path, 0, DirLen) != 0) {
        FDir.assign(Path, 0, DirLen);
        // FDirFd is only a marker here: 0 when the folder exists and -1 when it does not, in which
        // case every name in it is answered false.
        FDirFd = DirectoryExists(FDir) ? 0 : -1;
        FAsked = 0;
        FListed = false;
        FFiles.clear();
    }
    if (FDirFd < 0) return false;
    const std::string Name = Path.substr(Slash + 1);
    // Reading a whole folder costs about as much as a few dozen lookups.
    if (!FListed && ++FAsked == 32) {
        FListed = ForEachDirEntry(FDir, [this](const TDirEntry& E) {
            if (E.IsFile) FFiles.insert(LowerText(E.Name));
        });
    }
    if (FListed) return FFiles.count(LowerText(Name)) > 0;
    return FileExists(Path);
}

std::string AsideName(const std::string& Path) {
    const std::string Stamp = LocalTimeTextAt(UnixMs(), "%Y%m%d-%H%M%S");
    std::string Aside = Path + ".bad-" + Stamp;
    // Two in one second keep both.
    std::error_code Ec;
    // A name that cannot be checked counts as taken. After the plain name, suffixes -2 to -100 are
    // tried, and the result is empty when all of them are taken.
    for (int I = 2; fs::exists(fs::u8path(Aside), Ec) || Ec; ++I) {
        if (I > 100) return {};
        Aside = Path + ".bad-" + Stamp + "-" + std::to_string(I);
    }
    return Aside;
}

std::string SetAsideFile(const std::string& Path) {
    const std::string Aside = AsideName(Path);
    std::error_code Ec;
    if (Aside.empty()) return {};
    fs::rename(fs::u8path(Path), fs::u8path(Aside), Ec);
    // Returns the new name, or empty when no free name was found or the rename failed.
    return Ec ? std::string() : Aside;
}
