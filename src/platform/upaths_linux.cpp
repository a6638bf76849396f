#include "platform/upaths.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {
std::mutex GPathsLock;
std::string GDataFolder;
std::atomic<uint64_t> GLogSizeLimit{0};

constexpr uint64_t CDefaultLogSizeLimit = 10 * 1000 * 1000;

} // namespace

std::string WithSlash(std::string S) {
    if (S.empty() || S.back() != '/') S += '/';
    return S;
}

uint64_t LogSizeLimit() {
    if (uint64_t Set = GLogSizeLimit.load()) return Set;
    const char* Env = std::getenv("RIDIZIDAZE_LOG_LIMIT");
    if (Env && *Env) {
        char* End = nullptr;
        const unsigned long long V = std::strtoull(Env, &End, 10);
        if (End && *End == '\0' && V >= 1024) return V;
    }
    return CDefaultLogSizeLimit;
}

void SetLogSizeLimit(uint64_t Bytes) {
    GLogSizeLimit.store(Bytes);
}

std::string RotatedLogName(const std::string& Path) {
    const size_t Slash = Path.rfind('/');
    const size_t Dot = Path.rfind('.');
    if (Dot == std::string::npos || (Slash != std::string::npos && Dot < Slash) || Dot == Slash + 1)
        return Path + ".1";
    return Path.substr(0, Dot) + ".1" + Path.substr(Dot);
}

void AppendTextLine(const std::string& Path, const std::string& Line) {
    const std::string Text = Line + "\r\n";
    struct stat St {};
    if (stat(Path.c_str(), &St) == 0 && static_cast<uint64_t>(St.st_size) >= LogSizeLimit())
        std::rename(Path.c_str(), RotatedLogName(Path).c_str());
    if (std::FILE* F = std::fopen(Path.c_str(), "abe")) {
        std::fwrite(Text.data(), 1, Text.size(), F);
        std::fclose(F);
    }
}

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

void SetDataFolder(const std::string& Dir) {
    std::error_code ec;
    fs::path abs = fs::absolute(Dir, ec);
    std::lock_guard<std::mutex> L(GPathsLock);
    GDataFolder = WithSlash(ec ? Dir : abs.lexically_normal().string());
}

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

bool FileExists(const std::string& Path) {
    std::error_code ec;
    return !Path.empty() && fs::is_regular_file(Path, ec);
}

bool DirectoryExists(const std::string& Path) {
    std::error_code ec;
    return !Path.empty() && fs::is_directory(Path, ec);
}

bool ForceDirectories(const std::string& Path) {
    std::error_code ec;
    fs::create_directories(Path, ec);
    return DirectoryExists(Path);
}

std::string ResolveLinkTarget(const std::string& Path) {
    struct stat st {};
    if (lstat(Path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = realpath(Path.c_str(), nullptr)) {
            std::string r = real;
            std::free(real);
            return r;
        }
    }
    return Path;
}

int ReplaceFileText(const std::string& Path, const std::string& Text, unsigned Mode) {
    struct stat st {};
    if (stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;

    std::string tmpl = Path + ".tmp-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC); // created with mode 0600
    if (fd < 0) return errno;
    const std::string tmp(name.data());

    auto fail = [&](int Err) {
        if (fd >= 0) close(fd);
        unlink(tmp.c_str());
        return Err ? Err : EIO;
    };
    if (fchmod(fd, static_cast<mode_t>(Mode)) != 0) return fail(errno);
    const char* p = Text.data();
    size_t left = Text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) return fail(errno);
    int rc = close(fd);
    fd = -1;
    if (rc != 0) return fail(errno);
    if (rename(tmp.c_str(), Path.c_str()) != 0) return fail(errno);
    return 0;
}

bool ReadFileText(const std::string& Path, std::string& Text) {
    Text.clear();
    int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char Buf[65536];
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
