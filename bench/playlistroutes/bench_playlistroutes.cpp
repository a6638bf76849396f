// The playlist and file-system routes of the running program with big
// inputs: add-many of 10,000 paths, the playlist document of 100,000 items and
// the listing of a folder of 10,000 entries, each beside a plain reference
// measured in the same run (a walk of the same files, a static file of the
// same size from the same server, a listing of the same folder).
#include "platform/upaths.h"
#include "playlist/uplaylist.h"
#include "support/http.h"
#include "support/procs.h"
#include "support/program.h"
#include "support/tempdir.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

double Seconds(const std::function<void()>& Work) {
    const auto T0 = std::chrono::steady_clock::now();
    Work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
}

void Report(const char* What, double Sec, const char* RefWhat, double RefSec, double Goal) {
    std::printf("%-36s %7.3f s   %-40s %7.3f s   ratio %6.1f   goal <= %.1f s: %s\n", What, Sec, RefWhat,
                RefSec, RefSec > 0 ? Sec / RefSec : 0.0, Goal, Sec <= Goal ? "met" : "MISSED");
}

void MakeFiles(const std::string& Dir, int Count) {
    fs::create_directories(Dir);
    for (int I = 0; I < Count; ++I) {
        const std::string Name =
            Dir + "/" + std::to_string(I) + " - faixa \"número\" " + std::to_string(I) + ".mp3";
        const int Fd = open(Name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (Fd >= 0) close(Fd);
    }
}

// The program copied beside a measuring tool that hangs, so that its
// duration worker waits instead of measuring empty files all along, and a
// "ui" folder with a static file of Size bytes.
struct TStation {
    TTempDir Home;
    std::string Exe;
    std::unique_ptr<TProgram> Prog;
    int Port = 0;

    TStation(const std::string& DataDir, size_t StaticSize) {
        Exe = Home.File("ridizidaze");
        CopyExecutable(RIDIZIDAZE_BINARY, Exe);
        WriteFileText(Home.File("ffmpeg"), "#!/bin/sh\nexec sleep 30\n");
        chmod(Home.File("ffmpeg").c_str(), 0755);
        fs::create_directories(Home.File("ui"));
        WriteFileText(Home.File("ui/static.txt"), std::string(StaticSize, 'x'));
        Port = FreeLoopbackPort(11);
        Prog = std::make_unique<TProgram>(Exe, std::vector<std::string>{"--headless", "--data-dir", DataDir,
                                                                        "--port", std::to_string(Port)});
        if (!Prog->WaitForStdout("interface em http://", 60000)) std::printf("the program did not start\n");
    }
    ~TStation() {
        Prog->Signal(SIGTERM);
        Prog->WaitExit(30000);
    }
};

std::string Quote(const std::string& S) {
    std::string R = "\"";
    for (char C : S) {
        if (C == '"' || C == '\\') R += '\\';
        R += C;
    }
    return R + "\"";
}

} // namespace

int main() {
    TTempDir Root;
    const std::string Ten = Root.File("ten");
    MakeFiles(Ten, 10000);
    {
        TTempDir Data;
        std::string Body = "{\"paths\":[";
        std::vector<std::string> Paths;
        ForEachDirEntry(Ten, [&](const TDirEntry& E) { Paths.push_back(Ten + "/" + E.Name); });
        for (size_t I = 0; I < Paths.size(); ++I)
            Body += (I ? "," : "") + Quote(Paths[I]);
        Body += "]}";
        TStation S(Data.Path(), Body.size());

        THttpReply R;
        const double AddSec =
            Seconds([&] { R = HttpRequest(S.Port, "POST", "/api/playlist/add-many", Body, {}, 60000); });
        if (R.Body != "{\"ok\":true,\"added\":10000}") std::printf("unexpected answer: %s\n", R.Body.c_str());
        long Seen = 0;
        const double WalkSec = Seconds([&] {
            for (const auto& P : Paths)
                Seen += FileExists(P);
        });
        Report("add-many (10,000 paths)", AddSec, "a check of each file in place", WalkSec, 1.0);

        const std::string Q = "/api/fs/list?path=" + Root.Path().substr(0, Root.Path().size() - 1) + "/ten";
        const double ListSec = Seconds([&] { R = HttpGet(S.Port, Q); });
        size_t Entries = 0;
        const double RefSec = Seconds([&] {
            ForEachDirEntry(
                Ten, [&](const TDirEntry& E) { Entries += E.Size >= 0; },
                [](const std::string&) { return true; });
        });
        if (Entries != 10000 || R.Status != 200)
            std::printf("unexpected listing: %zu %d\n", Entries, R.Status);
        Report("/api/fs/list (10,000 entries)", ListSec, "listing with sizes, in process", RefSec, 0.3);
    }
    {
        // A playlist of 100,000 items on the disk before the program starts.
        const std::string Tree = Root.File("tree");
        for (int D = 0; D < 10; ++D)
            MakeFiles(Tree + "/album " + std::to_string(D), 10000);
        TTempDir Data;
        size_t DocSize = 0;
        {
            TPlaylist List(Data.File("ridizidaze-playlist.json"));
            List.AddFolder(Tree, true);
            List.SaveToFile();
            DocSize = List.ToJson().size();
        }
        TStation S(Data.Path(), DocSize);
        THttpReply R;
        const double DocSec =
            Seconds([&] { R = HttpRequest(S.Port, "GET", "/api/playlist", "", {}, 60000); });
        THttpReply Ref;
        const double RefSec =
            Seconds([&] { Ref = HttpRequest(S.Port, "GET", "/static.txt", "", {}, 60000); });
        if (R.Body.size() != DocSize || Ref.Body.size() != DocSize)
            std::printf("unexpected sizes: %zu %zu %zu\n", R.Body.size(), Ref.Body.size(), DocSize);
        Report("/api/playlist (100,000 items)", DocSec, "a static file of the same size", RefSec, 0.5);
        std::printf("document: %zu bytes\n", DocSize);
    }
    double Load[3] = {0, 0, 0};
    if (getloadavg(Load, 3) == 3) std::printf("load average: %.1f %.1f %.1f\n", Load[0], Load[1], Load[2]);
    return 0;
}
