#include "platform/upaths.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
std::mutex GPathsLock;
std::string GDataFolder;

} // namespace

std::string WithSlash(std::string S) {
    if (S.empty() || S.back() != '/') S += '/';
    return S;
}

void AppendTextLine(const std::string& Path, const std::string& Line) {
    const std::string Text = Line + "\r\n";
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
