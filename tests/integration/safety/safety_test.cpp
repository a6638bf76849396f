// The real program, headless, against what a client, another account of the
// machine or a file in the data folder may do to it: the station's secret on
// every request, data files that are links or FIFOs, damaged or away, a walk
// of the whole file system, and quitting while such work runs.
#include "support/http.h"
#include "support/program.h"
#include "support/tempdir.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

class SafetyTest : public ::testing::Test {
  protected:
    void SetUp() override { Port = FreeLoopbackPort(11); }

    // Env "RIDIZIDAZE_TOKEN=" leaves the program its own secret (the data folder's).
    std::unique_ptr<TProgram> Start(std::vector<std::string> Env = {}) {
        auto P = std::make_unique<TProgram>(
            RIDIZIDAZE_BINARY,
            std::vector<std::string>{"--headless", "--data-dir", Data.Path(), "--port", std::to_string(Port)},
            Env);
        const std::string Url = "interface em http://127.0.0.1:" + std::to_string(Port) + "/?token=";
        EXPECT_TRUE(P->WaitForStdout(Url, 20000))
            << "stdout: " << P->Stdout() << "\nstderr: " << P->Stderr() << "\nboot log:\n"
            << BootLog();
        return P;
    }

    // The token of the address the program printed.
    static std::string PrintedToken(const TProgram& P) {
        const std::string Out = P.Stdout();
        const size_t At = Out.find("?token=");
        if (At == std::string::npos) return {};
        return Out.substr(At + 7, Out.find_first_of("\r\n ", At) - At - 7);
    }

    void Quit(TProgram& P) {
        P.Signal(SIGTERM);
        const auto Rc = P.WaitExit(5000);
        ASSERT_TRUE(Rc.has_value()) << "still running 5 s after SIGTERM";
        EXPECT_EQ(*Rc, 0) << P.Stderr();
    }

    std::string BootLog() const { return ReadFileText(Data.File("ridizidaze-boot.log")); }

    // The data folder's entries whose names start with Name + ".bad-".
    std::vector<std::string> SetAside(const std::string& Name) const {
        std::vector<std::string> Out;
        for (const auto& E : fs::directory_iterator(Data.Path()))
            if (E.path().filename().string().rfind(Name + ".bad-", 0) == 0) Out.push_back(E.path().string());
        return Out;
    }

    TTempDir Data;
    int Port = 0;
};

// The status code another account of the machine gets from curl.
int StatusAsNobody(int Port, const std::string& Method, const std::string& Path, const std::string& Body) {
    std::vector<std::string> Args{"-u", "nobody",       "--", "curl", "-s",         "-o", "/dev/null",
                                  "-w", "%{http_code}", "-X", Method, "--max-time", "20"};
    if (!Body.empty()) Args.insert(Args.end(), {"-H", "Content-Type: application/json", "--data", Body});
    Args.push_back("http://127.0.0.1:" + std::to_string(Port) + Path);
    TProgram Curl("/usr/sbin/runuser", Args);
    const auto Rc = Curl.WaitExit(30000);
    EXPECT_TRUE(Rc.has_value());
    return std::atoi(Curl.Stdout().c_str());
}

} // namespace

TEST_F(SafetyTest, EveryRouteWantsTheStationsSecretAlsoOnLoopback) {
    auto P = Start({"RIDIZIDAZE_TOKEN="});
    const std::string Token = PrintedToken(*P);
    ASSERT_GE(Token.size(), 16u) << P->Stdout();

    // Made at the first start, kept owner-only in the data folder.
    const std::string File = Data.File("ridizidaze-token");
    EXPECT_EQ(ReadFileText(File), Token + "\n");
    struct stat St {};
    ASSERT_EQ(lstat(File.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, 0600u);

    struct TCase {
        std::string Method, Path, Body;
    };
    const std::vector<TCase> Cases = {
        {"GET", "/", ""},
        {"GET", "/api/status", ""},
        {"GET", "/api/devices", ""},
        {"GET", "/api/fs/list?path=%2Froot", ""},
        {"POST", "/api/settings", R"({"ffmpegPath":"/tmp/not-the-stations-ffmpeg"})"},
        {"POST", "/api/config", R"({"ffmpegPath":"/tmp/not-the-stations-ffmpeg"})"},
        {"POST", "/api/cue/play", R"({"path":"/etc/hostname"})"},
        {"POST", "/api/start", "{}"},
        {"GET", "/?token=wrong-token-0123456789", ""},
    };
    for (const TCase& C : Cases) {
        EXPECT_EQ(HttpRequest(Port, C.Method, C.Path, C.Body, {{"Authorization", ""}}).Status, 403)
            << C.Method << " " << C.Path;
        EXPECT_EQ(StatusAsNobody(Port, C.Method, C.Path, C.Body), 403)
            << "nobody: " << C.Method << " " << C.Path;
    }
    const THttpReply Wrong = HttpGet(Port, "/api/status", {{"Authorization", "Bearer " + Token + "x"}});
    EXPECT_EQ(Wrong.Status, 403);

    // With it: the settings were never changed.
    const THttpReply Settings = HttpGet(Port, "/api/settings", {{"Authorization", "Bearer " + Token}});
    ASSERT_EQ(Settings.Status, 200);
    EXPECT_EQ(Settings.Body.find("not-the-stations-ffmpeg"), std::string::npos) << Settings.Body;

    // The browser's way in: the printed address, then the cookie alone.
    const THttpReply Open = HttpGet(Port, "/?token=" + Token);
    EXPECT_EQ(Open.Status, 200);
    const std::string Cookie = Open.Header("set-cookie");
    // Named after the port: stations side by side keep cookies of their own.
    EXPECT_EQ(Cookie.rfind("ridizidaze_token_" + std::to_string(Port) + "=" + Token + ";", 0), 0u) << Cookie;
    EXPECT_NE(Cookie.find("HttpOnly"), std::string::npos) << Cookie;
    EXPECT_NE(Cookie.find("SameSite=Strict"), std::string::npos) << Cookie;
    EXPECT_EQ(HttpGet(Port, "/api/status", {{"Cookie", Cookie.substr(0, Cookie.find(';'))}}).Status, 200);
    Quit(*P);

    // The same secret at the next start.
    auto Again = Start({"RIDIZIDAZE_TOKEN="});
    EXPECT_EQ(PrintedToken(*Again), Token);
    Quit(*Again);
}

TEST_F(SafetyTest, AnOwnPasswordInTheDataFolderIsTheSecret) {
    const std::string Mine = "my-own-studio-password-42";
    WriteFileText(Data.File("ridizidaze-token"), Mine + "\n");
    chmod(Data.File("ridizidaze-token").c_str(), 0644);
    auto P = Start({"RIDIZIDAZE_TOKEN="});
    EXPECT_EQ(PrintedToken(*P), Mine);
    EXPECT_EQ(HttpGet(Port, "/api/status", {{"Authorization", "Bearer " + Mine}}).Status, 200);
    struct stat St {};
    ASSERT_EQ(lstat(Data.File("ridizidaze-token").c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, 0600u) << "made owner-only";
    Quit(*P);
}

// Every data file the program reads at start or on a request, replaced by a
// link to a file elsewhere or by a FIFO: the program starts and answers, the
// link's target is never written, and what was in the way is set aside.
TEST_F(SafetyTest, DataFilesThatAreLinksOrFifosAreSetAsideNeverFollowed) {
    const std::vector<std::string> Names = {"ridizidaze.ini", "ridizidaze-playlist.json",
                                            "ridizidaze-library.json", "ridizidaze-cartwall.json",
                                            "ridizidaze-effects.json"};
    for (const bool Fifo : {false, true}) {
        SCOPED_TRACE(Fifo ? "FIFO" : "link");
        TTempDir Elsewhere;
        for (const std::string& N : Names) {
            fs::remove(Data.File(N));
            for (const std::string& Old : SetAside(N))
                fs::remove(Old);
            if (Fifo) {
                ASSERT_EQ(mkfifo(Data.File(N).c_str(), 0644), 0);
            } else {
                WriteFileText(Elsewhere.File(N), "not the station's: " + N);
                fs::create_symlink(Elsewhere.File(N), Data.File(N));
            }
        }
        auto P = Start();
        EXPECT_EQ(HttpGet(Port, "/api/status").Status, 200);
        EXPECT_EQ(HttpGet(Port, "/api/cartwall").Status, 200);
        EXPECT_EQ(HttpGet(Port, "/api/effects").Status, 200);
        // Writes the playlist, the library and the profile.
        EXPECT_EQ(HttpRequest(Port, "POST", "/api/playlists/save", R"({"name":"Padrao"})").Status, 200);
        EXPECT_EQ(HttpRequest(Port, "POST", "/api/settings", R"({"name":"Radio Teste"})").Status, 200);
        Quit(*P);

        for (const std::string& N : Names) {
            SCOPED_TRACE(N);
            if (!Fifo) {
                EXPECT_EQ(ReadFileText(Elsewhere.File(N)), "not the station's: " + N);
            }
            EXPECT_EQ(SetAside(N).size(), 1u) << "set aside once";
            struct stat St {};
            if (lstat(Data.File(N).c_str(), &St) == 0) {
                EXPECT_TRUE(S_ISREG(St.st_mode));
            }
        }
        EXPECT_NE(BootLog().find("nao e um arquivo comum"), std::string::npos) << BootLog();
    }
}

// The music disk is not mounted at the start: the playlist's items and the
// library's folder stay (marked missing) and are written back as they were.
// A damaged playlist file is kept beside it before anything replaces it.
TEST_F(SafetyTest, EntriesOfMusicAwayAreKeptAndADamagedPlaylistIsCopied) {
    const std::string Away = "/nonexistent-music-disk/" + std::to_string(Port) + "/";
    WriteFileText(Data.File("ridizidaze-playlist.json"), "{\"index\":1,\"items\":[{\"path\":\"" + Away +
                                                             "a.mp3\",\"title\":\"A\",\"duration\":3},"
                                                             "{\"path\":\"" +
                                                             Away +
                                                             "b.mp3\",\"title\":\"B\",\"duration\":3}]}");
    WriteFileText(
        Data.File("ridizidaze-library.json"),
        "{\"lastPath\":\"\",\"activePlaylist\":\"Padrao\",\"folders\":[{\"name\":\"m\",\"path\":\"" + Away +
            "\"}],\"playlists\":[]}");
    auto P = Start();
    const json Pl = json::parse(HttpGet(Port, "/api/playlist").Body);
    ASSERT_EQ(Pl["items"].size(), 2u) << Pl.dump();
    for (const auto& It : Pl["items"])
        EXPECT_EQ(It.value("missing", false), true) << It.dump();
    const json Lib = json::parse(HttpGet(Port, "/api/library").Body);
    ASSERT_EQ(Lib["folders"].size(), 1u) << Lib.dump();
    EXPECT_EQ(Lib["folders"][0].value("missing", false), true);
    Quit(*P);
    EXPECT_NE(ReadFileText(Data.File("ridizidaze-playlist.json")).find(Away + "b.mp3"), std::string::npos);
    EXPECT_NE(ReadFileText(Data.File("ridizidaze-library.json")).find(Away), std::string::npos);

    const std::string Damaged = "{\"index\":0,\"ite";
    WriteFileText(Data.File("ridizidaze-playlist.json"), Damaged);
    auto Again = Start();
    Quit(*Again);
    const auto Copies = SetAside("ridizidaze-playlist.json");
    ASSERT_EQ(Copies.size(), 1u);
    EXPECT_EQ(ReadFileText(Copies[0]), Damaged);
    EXPECT_NE(BootLog().find("playlist ilegivel"), std::string::npos) << BootLog();
}

// "/" (through a link to it, as a user's folder may hold) is walked once,
// without the kernel's file systems, within its bounds; and SIGTERM during
// such a walk ends the program at once.
TEST_F(SafetyTest, AddingTheWholeFileSystemEndsAndNeverHoldsTheQuit) {
    TTempDir Music;
    fs::create_symlink("/", Music.File("everything"));
    auto P = Start();
    const auto Began = std::chrono::steady_clock::now();
    const THttpReply R =
        HttpRequest(Port, "POST", "/api/playlist/add", "{\"path\":\"" + Music.Path() + "\"}", {}, 120000);
    const auto Took = std::chrono::steady_clock::now() - Began;
    ASSERT_EQ(R.Status, 200) << R.Raw;
    EXPECT_EQ(json::parse(R.Body).value("ok", false), true) << R.Body;
    EXPECT_LT(Took, std::chrono::seconds(60)) << "the walk's bound is 20 s";
    const json Playlist = json::parse(HttpGet(Port, "/api/playlist").Body);
    for (const auto& It : Playlist["items"])
        EXPECT_EQ(It["path"].get<std::string>().rfind("/proc/", 0), std::string::npos) << It["path"];

    auto Walk = std::async(std::launch::async, [&] {
        return HttpRequest(Port, "POST", "/api/playlist/add", "{\"path\":\"/\"}", {}, 120000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Quit(*P);
    Walk.wait();
}

TEST_F(SafetyTest, ATooLongPlaylistNameIsRefused) {
    auto P = Start();
    const THttpReply R =
        HttpRequest(Port, "POST", "/api/playlists/save", "{\"name\":\"" + std::string(300, 'a') + "\"}");
    EXPECT_EQ(R.Status, 400) << R.Body;
    EXPECT_EQ(HttpRequest(Port, "POST", "/api/playlists/save", R"({"name":"Manha"})").Status, 200);
    Quit(*P);
}

// Requests that wait for a free source slot have a few places of their own:
// the ones beyond are turned away at once, the documents always answer, and
// quitting does not wait for those that wait.
TEST_F(SafetyTest, RoutesThatWaitHaveAQuotaOfTheirOwn) {
    const int Nobody = FreeLoopbackPort(); // a server that is not there: the wait lasts
    auto P = Start();
    const std::string Body = R"({"serverType":"Icecast2","host":"127.0.0.1","port":)" +
                             std::to_string(Nobody) + R"(,"password":"pw","mount":"/wait"})";
    std::vector<std::future<THttpReply>> Waits;
    for (int I = 0; I < 12; ++I)
        Waits.push_back(std::async(std::launch::async, [&] {
            return HttpRequest(Port, "POST", "/api/wait-connect", Body, {}, 120000);
        }));
    // Those turned away are answered at once; the others wait for a minute.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    size_t Busy = 0;
    for (auto& W : Waits)
        if (W.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            const THttpReply R = W.get();
            EXPECT_EQ(R.Status, 503) << R.Raw;
            ++Busy;
        }
    EXPECT_EQ(Busy, 8u) << "four wait, the others are turned away";
    EXPECT_EQ(HttpGet(Port, "/api/status").Status, 200);
    Quit(*P);
}
