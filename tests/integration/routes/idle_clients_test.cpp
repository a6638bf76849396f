// Thousands of clients that connect to the control server and never send a
// byte, held for a minute while the station is on air with short tracks and a
// descriptor limit of 1,024: every track change still happens, the listener
// stays, and the status document answers.
#include "routes_fixture.h"

#include "support/audio.h"
#include "support/icecast.h"
#include "support/streamlistener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Keeps Count connections open to Port, opening a new one for each the server
// closes, until it is destroyed.
class TIdleClients {
  public:
    TIdleClients(int Port, size_t Count) : FPort(Port), FCount(Count) {
        FThread = std::jthread([this](std::stop_token Stop) { Run(Stop); });
    }
    ~TIdleClients() {
        FThread.request_stop();
        FThread.join();
        for (int Fd : FFds)
            close(Fd);
    }
    size_t Opened() const { return FOpened.load(); }

  private:
    void Run(std::stop_token Stop) {
        while (!Stop.stop_requested()) {
            // Those the server closed are replaced, at most 500 at a time.
            std::vector<pollfd> P;
            for (int Fd : FFds)
                P.push_back({Fd, POLLIN, 0});
            if (!P.empty()) poll(P.data(), P.size(), 0);
            std::vector<int> Kept;
            for (const pollfd& E : P) {
                if (E.revents)
                    close(E.fd);
                else
                    Kept.push_back(E.fd);
            }
            FFds.swap(Kept);
            for (int I = 0; I < 500 && FFds.size() < FCount; ++I) {
                // Without waiting: a full backlog leaves the connection pending.
                const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                if (Fd < 0) break;
                sockaddr_in A{};
                A.sin_family = AF_INET;
                A.sin_port = htons(static_cast<uint16_t>(FPort));
                A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 && errno != EINPROGRESS) {
                    close(Fd);
                    break;
                }
                FFds.push_back(Fd);
                ++FOpened;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    int FPort;
    size_t FCount;
    std::vector<int> FFds;
    std::atomic<size_t> FOpened{0};
    std::jthread FThread;
};

} // namespace

TEST_F(RoutesTest, IdleClientsNeverTakeTheStationOffAir) {
    // The test itself holds the clients: it needs more descriptors than they.
    rlimit L{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &L), 0);
    L.rlim_cur = L.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &L), 0);
    ASSERT_GE(L.rlim_cur, 4000u) << "the test needs 4,000 descriptors";

    TTempDir Music;
    const int Tones[] = {440, 660, 880, 1100, 1320};
    std::string Paths;
    for (int Hz : Tones) {
        const std::string F = Music.File(std::to_string(Hz) + ".wav");
        MakeTone(F, Hz, 3);
        Paths += std::string(Paths.empty() ? "" : ",") + nlohmann::json(F).dump();
    }
    TIcecastServer Ice("idle-source-pw", "admin-pw");
    // The program with the descriptor limit of a systemd service (1,024, soft and hard).
    Prog = std::make_unique<TProgram>("/usr/bin/prlimit",
                                      std::vector<std::string>{"--nofile=1024:1024", "--", RIDIZIDAZE_BINARY,
                                                               "--headless", "--data-dir", Data.Path(),
                                                               "--port", std::to_string(Port)});
    ASSERT_TRUE(Prog->WaitForStdout("interface em http://127.0.0.1:" + std::to_string(Port) + "/", 15000))
        << Prog->Stderr();
    ASSERT_EQ(
        nlohmann::json::parse(Post("/api/playlist/add-many", "{\"paths\":[" + Paths + "]}").Body)["added"],
        5);
    // The whole list again and again.
    for (int I = 0; I < 3 && nlohmann::json::parse(Get("/api/player/status").Body)["repeatMode"] != 1; ++I)
        Post("/api/player/repeat");
    ASSERT_EQ(nlohmann::json::parse(Get("/api/player/status").Body)["repeatMode"], 1);
    PlayerOnAir(Ice, "/idle.mp3");
    TStreamListener Listener(Ice.Port(), "/idle.mp3");
    ASSERT_TRUE(Listener.WaitFlowing(2, 20000));

    using TClock = std::chrono::steady_clock;
    int Slow = 0, Asked = 0;
    double Worst = 0;
    {
        TIdleClients Idle(Port, 3000);
        const auto Until = TClock::now() + std::chrono::seconds(60);
        while (TClock::now() < Until) {
            const auto T0 = TClock::now();
            const THttpReply R = HttpRequest(Port, "GET", "/api/status", "", {}, 5000);
            const double Took = std::chrono::duration<double>(TClock::now() - T0).count();
            ++Asked;
            Worst = std::max(Worst, Took);
            if (R.Status != 200 || Took > 1.0) ++Slow;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        EXPECT_GE(Idle.Opened(), 3000u);
    }
    EXPECT_EQ(Slow, 0) << "of " << Asked << " status requests; the slowest took " << Worst << " s";
    const std::string EngineLog = ReadFileText(Data.File("ridizidaze-log.txt"));
    EXPECT_TRUE(Listener.JoinStillConnected())
        << "the listener was dropped; engine log:\n"
        << EngineLog.substr(EngineLog.size() > 4000 ? EngineLog.size() - 4000 : 0);

    // Every track change happened: the tones follow each other, 3 s each.
    std::vector<int> Heard;
    for (const auto& W : Listener.Windows(0.5)) {
        int Tone = 0;
        for (int Hz : Tones)
            if (std::abs(W.Hz - Hz) < 15) Tone = Hz;
        if (Tone && (Heard.empty() || Heard.back() != Tone)) Heard.push_back(Tone);
    }
    ASSERT_GE(Heard.size(), 18u) << "changes heard in more than 60 s of 3-s tracks";
    for (size_t I = 1; I < Heard.size(); ++I) {
        const auto At = std::find(std::begin(Tones), std::end(Tones), Heard[I - 1]) - std::begin(Tones);
        EXPECT_EQ(Heard[I], Tones[(At + 1) % 5]) << "change " << I;
    }
    const std::string Log = BootLog() + Prog->Stderr();
    EXPECT_EQ(Log.find("Too many open files"), std::string::npos) << Log;
}
