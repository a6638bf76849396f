/*
 * Locates the executable through /proc/self/exe, keeps the chosen data folder behind a mutex, and
 * reads, writes and lists files with system calls that refuse links, FIFOs and devices wherever a
 * read or write could hang. Whole-file writes go through a temporary file that is synced and
 * renamed over the target; log lines are appended in one write after a size check that may rotate
 * the file. Damaged files are copied or renamed to timestamped names beside them. TFileChecker
 * keeps one folder descriptor open and, after 32 lookups in the same folder, answers from a set of
 * that folder's regular files.
 */
#include "base/utext.h"
#include "platform/upaths.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {
// Guards GDataFolder, so DataFolder can be read while SetDataFolder writes it.
std::mutex GPathsLock;
// Empty until SetDataFolder runs; afterwards absolute, normalised and ending in '/'.
std::string GDataFolder;
} // namespace

std::string WithSlash(std::string S) {
    if (S.empty() || S.back() != '/') S += '/';
    return S;
}

void AppendTextLine(const std::string& Path, const std::string& Line) {
    const std::string Text = Line + "\r\n";
    struct stat St {};
    // stat follows links and runs before the open. With the default limit, a log of 10,000,000
    // bytes is renamed to its ".1" name first, so this line starts a fresh file.
    if (stat(Path.c_str(), &St) == 0 && static_cast<uint64_t>(St.st_size) >= LogSizeLimit())
        std::rename(Path.c_str(), RotatedLogName(Path).c_str());
    // Never through a link nor into a FIFO (which would hold the program).
    const int Fd =
        open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (Fd < 0) return;
    // O_NONBLOCK makes opening a FIFO with no reader fail instead of waiting, and this check skips
    // any other non-regular file that did open.
    if (fstat(Fd, &St) == 0 && S_ISREG(St.st_mode)) {
        // A short or failed write is neither retried nor reported.
        [[maybe_unused]] const ssize_t N = write(Fd, Text.data(), Text.size());
    }
    close(Fd);
}

// Falls back to "./" when the link cannot be read, whereas ExePath gives an empty string.
std::string ExeFolder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return "./";
    return WithSlash(exe.parent_path().string());
}

std::string ExePath() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

std::string DataFolder() {
    std::lock_guard<std::mutex> L(GPathsLock);
    return GDataFolder.empty() ? ExeFolder() : GDataFolder;
}

// A relative Dir is resolved against the current folder at the moment of the call; if that fails,
// Dir is kept as given.
void SetDataFolder(const std::string& Dir) {
    std::error_code ec;
    fs::path abs = fs::absolute(Dir, ec);
    std::lock_guard<std::mutex> L(GPathsLock);
    GDataFolder = WithSlash(ec ? Dir : abs.lexically_normal().string());
}

// With no argument, no RIDIZIDAZE_HOME, an unwritable executable folder, no XDG_DATA_HOME and
// HOME=/home/u, the result is "/home/u/.local/share/ridizidaze/"; with no HOME either it is
// "/tmp/ridizidaze/".
std::string ChooseDataFolder(const std::string& CommandLineDir) {
    if (!CommandLineDir.empty()) return WithSlash(CommandLineDir);
    if (const char* home = std::getenv("RIDIZIDAZE_HOME"); home && *home) return WithSlash(home);
    std::string exe = ExeFolder();
    if (access(exe.c_str(), W_OK) == 0) return exe;
    std::string base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        base = xdg;
    else if (const char* h = std::getenv("HOME"); h && *h)
        base = std::string(h) + "/.local/share";
    else
        base = "/tmp";
    return WithSlash(base) + "ridizidaze/";
}

// "/bin::/usr/bin:" gives {"/bin", "/usr/bin"}: the empty piece between the two colons and the
// empty piece after the last colon are both dropped.
std::vector<std::string> SearchPathFolders(const std::string& PathValue) {
    std::vector<std::string> Folders;
    size_t Start = 0;
    for (;;) {
        const size_t End = PathValue.find(':', Start);
        // When End is npos the length is npos too, which takes the rest of the string.
        std::string Entry = PathValue.substr(Start, End == std::string::npos ? End : End - Start);
        if (!Entry.empty()) Folders.push_back(std::move(Entry));
        if (End == std::string::npos) break;
        Start = End + 1;
    }
    return Folders;
}

bool SamePath(const std::string& A, const std::string& B) {
    return A == B;
}

// Dots are removed as text, without following links, so "/x/link/.." becomes "/x" whatever the
// link points at.
std::string ExpandFileName(const std::string& Path) {
    if (Path.empty()) return Path;
    std::error_code ec;
    fs::path abs = fs::absolute(Path, ec);
    return ec ? Path : abs.lexically_normal().string();
}

bool FileExists(const std::string& Path) {
    std::error_code ec;
    return !Path.empty() && fs::is_regular_file(Path, ec);
}

bool FileSignature(const std::string& Path, int64_t& Size, int64_t& MTimeNs) {
    struct stat St {};
    if (Path.empty() || stat(Path.c_str(), &St) != 0) return false;
    Size = static_cast<int64_t>(St.st_size);
    // Seconds times 10^9 plus the nanosecond part: 2 s and 5 ns give 2000000005.
    MTimeNs = static_cast<int64_t>(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec;
    return true;
}

bool DirectoryExists(const std::string& Path) {
    std::error_code ec;
    return !Path.empty() && fs::is_directory(Path, ec);
}

// The creation error is ignored; the result is judged by DirectoryExists, so a folder that already
// existed counts as success.
bool ForceDirectories(const std::string& Path) {
    std::error_code ec;
    fs::create_directories(Path, ec);
    return DirectoryExists(Path);
}

int ReplaceFileText(const std::string& Path, const std::string& Text, unsigned Mode) {
    // The rename replaces whatever is at Path (a link itself, never its
    // target), but a folder stays.
    struct stat st {};
    // lstat, so a link to a folder is not refused here; the rename replaces the link itself.
    if (lstat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;

    // The temporary file sits in Path's own folder, so the rename stays on one file system.
    std::string tmpl = Path + ".tmp-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC); // created with mode 0600
    if (fd < 0) return errno;
    const std::string tmp(name.data());

    // Closes the descriptor if it is still open and removes the temporary file; an errno of 0
    // becomes EIO, so a failure never returns 0.
    auto fail = [&](int Err) {
        if (fd >= 0) close(fd);
        unlink(tmp.c_str());
        return Err ? Err : EIO;
    };
    // Mode is set explicitly, so the umask does not narrow it.
    if (fchmod(fd, static_cast<mode_t>(Mode)) != 0) return fail(errno);
    const char* p = Text.data();
    size_t left = Text.size();
    // Loops over short writes and restarts after EINTR.
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Data reaches the disk before the rename makes it visible under Path.
    if (fsync(fd) != 0) return fail(errno);
    int rc = close(fd);
    fd = -1;
    // close can report a write error that was deferred, so its result is checked as well.
    if (rc != 0) return fail(errno);
    if (rename(tmp.c_str(), Path.c_str()) != 0) return fail(errno);
    return 0;
}

bool ReadFileText(const std::string& Path, std::string& Text, bool* NotRegular) {
    Text.clear();
    if (NotRegular) *NotRegular = false;
    // Neither through a link nor into a FIFO or a device, which could hold
    // the reader for ever: only a regular file is read.
    int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd < 0) {
        // ENOENT and folders leave NotRegular false; a link (O_NOFOLLOW fails on it), a FIFO or a
        // device found by lstat sets it.
        if (NotRegular && errno != ENOENT && lstat(Path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
            !S_ISDIR(st.st_mode))
            *NotRegular = true;
        return false;
    }
    // A FIFO or a device that opened without blocking is still refused here.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (NotRegular) *NotRegular = !S_ISDIR(st.st_mode);
        close(fd);
        return false;
    }
    char Buf[65536];
    // Reads in 64 KiB pieces until end of file; the size from fstat is not used, so a file that
    // grows during the read is read in full.
    for (;;) {
        ssize_t n = read(fd, Buf, sizeof Buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return false;
        }
        if (n == 0) break;
        Text.append(Buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool ForEachDirEntry(const std::string& Dir, const std::function<void(const TDirEntry&)>& Each,
                     const std::function<bool(const std::string& Name)>& WantSize) {
    DIR* D = opendir(Dir.c_str());
    if (!D) return false;
    const int Fd = dirfd(D);
    TDirEntry Entry;
    while (const dirent* E = readdir(D)) {
        if (std::strcmp(E->d_name, ".") == 0 || std::strcmp(E->d_name, "..") == 0) continue;
        Entry.Name = E->d_name;
        Entry.IsDir = E->d_type == DT_DIR;
        Entry.IsFile = E->d_type == DT_REG;
        Entry.Size = -1;
        // Links and unknown types are looked up with fstatat relative to the open folder,
        // following links; a link to nothing fails and leaves both flags false.
        const bool Unknown = E->d_type == DT_LNK || E->d_type == DT_UNKNOWN;
        // WantSize is consulted only for files and for entries of unknown type, and is asked
        // before an unknown entry's type is known.
        const bool Size = (Entry.IsFile || Unknown) && WantSize && WantSize(Entry.Name);
        if (Unknown || Size) {
            struct stat St {};
            const bool Ok = fstatat(Fd, E->d_name, &St, 0) == 0;
            Entry.IsDir = Ok && S_ISDIR(St.st_mode);
            Entry.IsFile = Ok && S_ISREG(St.st_mode);
            if (Ok && Size) Entry.Size = static_cast<int64_t>(St.st_size);
        }
        Each(Entry);
    }
    closedir(D);
    return true;
}

namespace {
// A mount point as /proc/self/mounts writes it: blanks and backslashes as
// octal escapes.
std::string UnescapeMountPath(const std::string& S) {
    std::string R;
    for (size_t I = 0; I < S.size(); ++I) {
        // Three octal digits after a backslash give one byte: "\040" becomes a space, so
        // "/media/My\040Disk" becomes "/media/My Disk".
        if (S[I] == '\\' && I + 3 < S.size() && std::isdigit(static_cast<unsigned char>(S[I + 1]))) {
            R += static_cast<char>(std::stoi(S.substr(I + 1, 3), nullptr, 8));
            I += 3;
        } else {
            R += S[I];
        }
    }
    return R;
}
} // namespace

std::vector<std::string> ListDrives() {
    std::vector<std::string> R{"/"};
    // Strips trailing slashes but keeps "/", then skips paths that do not exist and paths already
    // listed.
    auto Add = [&](std::string P) {
        while (P.size() > 1 && P.back() == '/')
            P.pop_back();
        if (!P.empty() && DirectoryExists(P) && std::find(R.begin(), R.end(), P) == R.end()) R.push_back(P);
    };
    if (const char* Home = std::getenv("HOME"); Home && *Home) Add(Home);
    std::string Mounts;
    // If the file cannot be read, Mounts stays empty and only "/" and the home folder are
    // returned.
    ReadFileText("/proc/self/mounts", Mounts);
    // Each base scans the whole table, so mounts under /media come before those under /mnt and
    // /run/media, whatever their order in the file.
    for (const char* Base : {"/media/", "/mnt/", "/run/media/"}) {
        size_t P = 0;
        while (P < Mounts.size()) {
            size_t Eol = Mounts.find('\n', P);
            if (Eol == std::string::npos) Eol = Mounts.size();
            const std::string Line = Mounts.substr(P, Eol - P);
            P = Eol + 1;
            // The mount point is the second field, between the first and second spaces of the
            // line.
            const size_t A = Line.find(' ');
            const size_t B = A == std::string::npos ? A : Line.find(' ', A + 1);
            if (B == std::string::npos) continue;
            const std::string Point = UnescapeMountPath(Line.substr(A + 1, B - A - 1));
            if (Point.rfind(Base, 0) == 0) Add(Point);
        }
    }
    return R;
}

bool IsOwnerOnlyFile(const std::string& Path) {
    struct stat st {};
    // lstat, so a link is judged by its own mode bits rather than by its target's.
    return lstat(Path.c_str(), &st) == 0 && (st.st_mode & 077) == 0;
}

std::string AsideName(const std::string& Path) {
    const std::time_t Now = std::time(nullptr);
    std::tm Tm{};
    localtime_r(&Now, &Tm);
    char Stamp[32];
    std::strftime(Stamp, sizeof Stamp, "%Y%m%d-%H%M%S", &Tm);
    std::string Aside = Path + ".bad-" + Stamp;
    // Two in one second keep both.
    struct stat st {};
    // A taken name gets "-2", "-3" and so on up to "-100"; an lstat error other than ENOENT also
    // moves on to the next suffix; after "-100", an empty string is returned.
    for (int I = 2; lstat(Aside.c_str(), &st) == 0 || errno != ENOENT; ++I) {
        if (I > 100) return {};
        Aside = Path + ".bad-" + Stamp + "-" + std::to_string(I);
    }
    return Aside;
}

std::string SetAsideFile(const std::string& Path) {
    const std::string Aside = AsideName(Path);
    if (Aside.empty() || rename(Path.c_str(), Aside.c_str()) != 0) return {};
    return Aside;
}

// stat follows links, so a link to a folder reports the target's device and inode.
std::pair<uint64_t, uint64_t> FolderIdentity(const std::string& Dir) {
    struct stat St {};
    if (stat(Dir.c_str(), &St) != 0 || !S_ISDIR(St.st_mode)) return {0, 0};
    return {static_cast<uint64_t>(St.st_dev), static_cast<uint64_t>(St.st_ino)};
}

bool IsKernelFileSystem(const std::string& Dir) {
    struct statfs Fs {};
    // A path that cannot be examined counts as an ordinary file system.
    if (statfs(Dir.c_str(), &Fs) != 0) return false;
    switch (static_cast<unsigned long>(Fs.f_type)) {
    case 0x9fa0:     // proc
    case 0x62656572: // sysfs
    case 0x1cd1:     // devpts
    case 0x27e0eb:   // cgroup
    case 0x63677270: // cgroup2
    case 0x64626720: // debugfs
    case 0x74726163: // tracefs
    case 0x73636673: // securityfs
    case 0x6165676c: // pstore
    case 0xcafe4a11: // bpf
    case 0x62656570: // configfs
    case 0x65735543: // fusectl
    case 0x19800202: // mqueue
    case 0x42494e4d: // binfmt_misc
    case 0xde5e81e4: // efivarfs
    case 0x958458f6: // hugetlbfs
    case 0x6e736673: // nsfs
        return true;
    default:
        return false;
    }
}

TFileChecker::~TFileChecker() {
    if (FDirFd >= 0) close(FDirFd);
}

bool TFileChecker::IsFile(const std::string& Path) {
    const size_t Slash = Path.rfind('/');
    // A bare name, or a path ending in '/', goes to FileExists without using the cache.
    if (Path.empty() || Slash == std::string::npos || Slash + 1 == Path.size()) return FileExists(Path);
    // "/song.mp3" gives the folder "/"; "/a/b.mp3" gives "/a". The cache is keyed on this exact
    // text.
    const size_t DirLen = Slash == 0 ? 1 : Slash;
    if (FDir.size() != DirLen || FDir.compare(0, DirLen, Path, 0, DirLen) != 0) {
        if (FDirFd >= 0) close(FDirFd);
        FDir.assign(Path, 0, DirLen);
        // If the folder cannot be opened, every path in it returns false until a path in another
        // folder is asked.
        FDirFd = open(FDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        FAsked = 0;
        FListed = false;
        FFiles.clear();
    }
    if (FDirFd < 0) return false;
    const char* Name = Path.c_str() + Slash + 1;
    // Reading a whole folder costs about as much as a few dozen lookups.
    if (!FListed && ++FAsked == 32) {
        FListed = ForEachDirEntry(FDir, [this](const TDirEntry& E) {
            // ForEachDirEntry follows links, so links to regular files are included; the set is a
            // snapshot, and files added later are not seen until the folder changes.
            if (E.IsFile) FFiles.insert(E.Name);
        });
    }
    if (FListed) return FFiles.count(Name) > 0;
    struct stat St {};
    // fstatat works relative to the held descriptor and follows links.
    return fstatat(FDirFd, Name, &St, 0) == 0 && S_ISREG(St.st_mode);
}
