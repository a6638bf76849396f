// The playlist with 100,000 items: adding a folder tree of that many audio
// files, saving, loading and the document, each beside a plain reference
// measured in the same run (a walk of the same tree, a write and a read of a
// file of the same size, a copy of a text of the same size).
#include "platform/upaths.h"
#include "playlist/uplaylist.h"
#include "support/tempdir.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int CFolders = 100;
constexpr int CFilesPerFolder = 1000;
const char* const CExts[] = {".mp3", ".flac", ".wav", ".ogg", ".m4a"};

// Wall time of Work; its processor time (this thread) in Cpu. The machine
// may be shared: the processor time shows what the work itself costs.
double Seconds(const std::function<void()>& Work, double* Cpu = nullptr) {
    rusage R0{}, R1{};
    getrusage(RUSAGE_THREAD, &R0);
    const auto T0 = std::chrono::steady_clock::now();
    Work();
    const double Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
    getrusage(RUSAGE_THREAD, &R1);
    auto Sec = [](const timeval& T) {
        return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_usec) / 1e6;
    };
    if (Cpu) *Cpu = Sec(R1.ru_utime) - Sec(R0.ru_utime) + Sec(R1.ru_stime) - Sec(R0.ru_stime);
    return Wall;
}

void Report(const char* What, double Sec, double Cpu, const char* RefWhat, double RefSec, double Goal) {
    std::printf("%-30s %7.3f s (cpu %6.3f s)   %-34s %7.3f s   ratio %5.1f   goal <= %.1f s: %s\n", What, Sec,
                Cpu, RefWhat, RefSec, RefSec > 0 ? Sec / RefSec : 0.0, Goal, Sec <= Goal ? "met" : "MISSED");
}

// Counts the regular files of a tree: the plain walk an AddFolder cannot beat.
long WalkTree(const std::string& Dir) {
    long N = 0;
    DIR* D = opendir(Dir.c_str());
    if (!D) return 0;
    while (const dirent* E = readdir(D)) {
        if (std::strcmp(E->d_name, ".") == 0 || std::strcmp(E->d_name, "..") == 0) continue;
        const std::string Full = Dir + "/" + E->d_name;
        struct stat St {};
        if (stat(Full.c_str(), &St) != 0) continue;
        if (S_ISDIR(St.st_mode))
            N += WalkTree(Full);
        else if (S_ISREG(St.st_mode))
            ++N;
    }
    closedir(D);
    return N;
}

void PlainWrite(const std::string& Path, const std::string& Text) {
    const int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (Fd < 0) return;
    if (write(Fd, Text.data(), Text.size()) < 0) std::perror("write");
    fsync(Fd);
    close(Fd);
}

} // namespace

int main() {
    TTempDir Root;
    // The measuring tool is one that hangs: the duration worker started by
    // loading waits on it instead of competing for the processor.
    const std::string Tools = Root.File("tools");
    std::filesystem::create_directories(Tools);
    {
        const std::string Tool = Tools + "/ffmpeg";
        std::FILE* F = std::fopen(Tool.c_str(), "w");
        std::fputs("#!/bin/sh\nexec sleep 30\n", F);
        std::fclose(F);
        chmod(Tool.c_str(), 0755);
    }
    TPlaylist::SetProbeToolFolder(Tools);

    const std::string Tree = Root.File("music");
    for (int D = 0; D < CFolders; ++D) {
        const std::string Sub = Tree + "/artist " + std::to_string(D / 10) + "/album " + std::to_string(D);
        std::filesystem::create_directories(Sub);
        for (int F = 0; F < CFilesPerFolder; ++F) {
            const std::string Name =
                Sub + "/" + std::to_string(F) + " - faixa número " + std::to_string(F) + CExts[F % 5];
            const int Fd = open(Name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (Fd >= 0) close(Fd);
        }
    }
    const long Total = WalkTree(Tree); // also warms the file system's caches
    std::printf("playlist: %ld files in %d folders\n", Total, CFolders);

    long Walked = 0;
    const double WalkSec = Seconds([&] { Walked = WalkTree(Tree); });
    TPlaylist List(Root.File("list.json"));
    int32_t Added = 0;
    double Cpu = 0;
    const double AddSec = Seconds([&] { Added = List.AddFolder(Tree, true); }, &Cpu);
    if (Added != Total || Walked != Total)
        std::printf("unexpected counts: added %d, walked %ld\n", Added, Walked);
    Report("AddFolder (100,000 files)", AddSec, Cpu, "plain walk with stat", WalkSec, 2.0);

    const double SaveSec = Seconds([&] { List.SaveToFile(); }, &Cpu);
    std::string Saved;
    ReadFileText(Root.File("list.json"), Saved);
    const double WriteSec = Seconds([&] { PlainWrite(Root.File("plain.json"), Saved); });
    Report("SaveToFile (100,000 items)", SaveSec, Cpu, "plain write+fsync, same size", WriteSec, 0.5);

    TPlaylist Loaded(Root.File("list.json"));
    const double LoadSec = Seconds([&] { Loaded.LoadFromFile(); }, &Cpu);
    std::string Read;
    const double ReadSec = Seconds([&] { ReadFileText(Root.File("plain.json"), Read); });
    if (Loaded.GetCount() != Total) std::printf("unexpected count after load: %d\n", Loaded.GetCount());
    Report("LoadFromFile (100,000 items)", LoadSec, Cpu, "plain read, same size", ReadSec, 0.5);

    std::string Doc;
    const double JsonSec = Seconds([&] { Doc = List.ToJson(); }, &Cpu);
    std::string Copy;
    const double CopySec = Seconds([&] {
        Copy.reserve(0);
        for (size_t P = 0; P < Doc.size(); P += 100)
            Copy.append(Doc, P, 100);
    });
    Report("ToJson (100,000 items)", JsonSec, Cpu, "append of the same text by 100 B", CopySec, 0.5);
    std::printf("document: %zu bytes, file: %zu bytes; load average: ", Doc.size(), Saved.size());
    double Load[3] = {0, 0, 0};
    if (getloadavg(Load, 3) == 3) std::printf("%.1f %.1f %.1f", Load[0], Load[1], Load[2]);
    std::printf("\n");
    return 0;
}
