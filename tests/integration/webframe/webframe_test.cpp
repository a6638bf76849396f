// The control server's frame under hostile or careless clients: connections
// that never finish their request, slow senders, oversized requests and
// bodies, and requests refused before their body is read. The server binds
// port 0 and reports the port it got.
#include "platform/upaths.h"
#include "profile/uconfig.h"
#include "server/uwebserver.h"
#include "support/http.h"
#include "support/program.h"
#include "support/tempdir.h"

#include <arpa/inet.h>
#include <chrono>
#include <dirent.h>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using TClock = std::chrono::steady_clock;

// Elapsed milliseconds on the steady clock, so changes to the wall clock do not disturb the
// timings the tests assert.
int64_t MsSince(TClock::time_point T0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - T0).count();
}

// Counts the entries of /proc/self/task, one per thread of this process; names starting with '.'
// are skipped to drop "." and "..". Gives 0 when the folder cannot be opened.
size_t ThreadCount() {
    size_t N = 0;
    if (DIR* D = opendir("/proc/self/task")) {
        while (dirent* E = readdir(D))
            if (E->d_name[0] != '.') ++N;
        closedir(D);
    }
    return N;
}

// A connected client socket (blocking), closed on destruction.
class TClient {
  public:
    // When connect fails the socket is closed and FFd set to -1, so Ok() reports false and the
    // destructor closes nothing.
    explicit TClient(int Port) {
        FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_port = htons(static_cast<uint16_t>(Port));
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
            close(FFd);
            FFd = -1;
        }
    }
    ~TClient() {
        if (FFd >= 0) close(FFd);
    }
    // Leaves the source at -1 so only one destructor closes the descriptor; the vectors of clients
    // rely on this when they grow and relocate their elements.
    TClient(TClient&& O) noexcept : FFd(O.FFd) { O.FFd = -1; }
    bool Ok() const { return FFd >= 0; }
    bool Send(const std::string& S) {
        // MSG_NOSIGNAL makes a send on a connection the server has already closed fail with an
        // error instead of raising SIGPIPE in the test process; a partial send also counts as
        // failure.
        return send(FFd, S.data(), S.size(), MSG_NOSIGNAL) == ssize_t(S.size());
    }
    // Shuts only the writing side: the server sees the end of input while the answer can still be
    // read.
    void HalfClose() { shutdown(FFd, SHUT_WR); }
    // True once the server has closed the connection (what it sent before is dropped).
    bool Closed() {
        char Buf[4096];
        for (;;) {
            pollfd P{FFd, POLLIN, 0};
            // A zero timeout: with nothing pending the connection is taken as still open and false
            // is returned at once.
            if (poll(&P, 1, 0) <= 0) return false;
            const ssize_t N = recv(FFd, Buf, sizeof Buf, MSG_DONTWAIT);
            // A recv of 0 is an orderly close and any error other than would-block (such as a
            // reset) also counts as closed; received data just loops to read again.
            if (N <= 0) return N == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }
    // Everything until the server closes (or TimeoutMs passes).
    std::string ReadAll(int TimeoutMs) {
        std::string Out;
        const auto T0 = TClock::now();
        char Buf[65536];
        // Polls in 100 ms steps so the deadline is checked even when nothing arrives; a recv of 0
        // or an error ends the read. The answer is therefore complete only if the server closes
        // the connection.
        while (MsSince(T0) < TimeoutMs) {
            pollfd P{FFd, POLLIN, 0};
            if (poll(&P, 1, 100) <= 0) continue;
            const ssize_t N = recv(FFd, Buf, sizeof Buf, 0);
            if (N <= 0) break;
            Out.append(Buf, static_cast<size_t>(N));
        }
        return Out;
    }

  private:
    int FFd = -1;
};

int StatusOf(const std::string& Raw) {
    // Gives 0 unless the answer starts with an HTTP/1.1 status line, e.g. when the server closed
    // without a reply. For "HTTP/1.1 413 Payload..." atoi reads 413 and stops at the space.
    return Raw.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(Raw.c_str() + 9) : 0;
}
std::string BodyOf(const std::string& Raw) {
    // Everything after the first blank line, or an empty string when the head never ended; no
    // chunked decoding is done.
    const size_t P = Raw.find("\r\n\r\n");
    return P == std::string::npos ? std::string() : Raw.substr(P + 4);
}

class WebFrame : public ::testing::Test {
  protected:
    // Every test starts with default listen options; tests that need others call Stop and Start
    // again.
    void SetUp() override { Start(); }
    void TearDown() override {
        if (Srv) Srv->Stop();
    }
    // The data folder is set before the server is made; index.html holds exactly 1000 'i' bytes,
    // which the range checks rely on. An ASSERT failing here leaves only this helper, not the
    // calling test.
    void Start(TListenOptions Listen = {}) {
        SetDataFolder(Dir.Path());
        Srv = std::make_unique<TRuviaHttpServer>(&Config, nullptr, nullptr, nullptr, nullptr, 0, Listen);
        Srv->SetFolders(Dir.Path(), Dir.Path());
        WriteFileText(Dir.File("index.html"), std::string(1000, 'i'));
        Srv->Start();
        ASSERT_TRUE(WaitUntil([&] { return Srv->Listening() || !Srv->StartError().empty(); }, 5000));
        ASSERT_EQ(Srv->StartError(), "");
        // Read only after the server listens, since it binds port 0 and the real port is known
        // only then.
        Port = Srv->Port();
        ASSERT_GT(Port, 0);
    }
    // The head lines every request of the station's own UI carries: its Host and the access token.
    std::string Host() const {
        // The text ends in CRLF but without the blank line, so callers add more headers or "\r\n"
        // to end the head.
        return "Host: 127.0.0.1:" + std::to_string(Port) + "\r\nAuthorization: Bearer " + TestAccessToken() +
               "\r\n";
    }
    // One complete request on its own connection; the raw answer.
    std::string Raw(const std::string& Request, bool HalfClose = false) {
        // A fresh connection per call, read until the server closes it or 10 s pass.
        TClient C(Port);
        EXPECT_TRUE(C.Ok());
        C.Send(Request);
        if (HalfClose) C.HalfClose();
        return C.ReadAll(10000);
    }
    // The body is parsed with exceptions off, so a non-JSON body shows as a discarded value; the
    // ASSERT then leaves only this helper. Why must appear inside the "error" text.
    void ExpectErrorDocument(const std::string& RawAnswer, int Status, const std::string& Why) {
        EXPECT_EQ(StatusOf(RawAnswer), Status) << RawAnswer.substr(0, 300);
        EXPECT_NE(RawAnswer.find("Content-Type: application/json"), std::string::npos);
        const auto Doc = nlohmann::json::parse(BodyOf(RawAnswer), nullptr, false);
        ASSERT_FALSE(Doc.is_discarded()) << RawAnswer.substr(0, 300);
        EXPECT_EQ(Doc["ok"], false);
        EXPECT_NE(Doc["error"].get<std::string>().find(Why), std::string::npos) << Doc.dump();
    }

    TTempDir Dir;
    TStreamConfig Config;
    std::unique_ptr<TRuviaHttpServer> Srv;
    int Port = 0;
};

} // namespace

// 1000 connections send a head that never ends and 100 more get theirs a byte a second; meanwhile
// status must answer within 1 s and the thread count grow by at most 8, so pending connections do
// not each take a thread. All must then be dropped within 20 s.
TEST_F(WebFrame, SlowAndUnfinishedClientsHoldNoThreads) {
    const size_t Before = ThreadCount();
    std::vector<TClient> Half, Slow;
    for (int I = 0; I < 1000; ++I) {
        Half.emplace_back(Port);
        ASSERT_TRUE(Half.back().Ok()) << I;
        Half.back().Send("GET /api/status HTTP/1.1\r\n" + Host());
    }
    for (int I = 0; I < 100; ++I) {
        Slow.emplace_back(Port);
        ASSERT_TRUE(Slow.back().Ok()) << I;
    }
    const std::string Request =
        "GET /api/status HTTP/1.1\r\n" + Host() + "X-Pad: " + std::string(40, 'p') + "\r\n";
    std::atomic<bool> Sending{true};
    std::thread Trickle([&] {
        // One byte a second on each of the slow connections.
        for (size_t B = 0; Sending && B < Request.size(); ++B) {
            // Send results are ignored: once the server has closed a connection the send just
            // fails.
            for (TClient& C : Slow)
                C.Send(std::string(1, Request[B]));
            // Sleeps in 100 ms slices so that clearing Sending stops the thread within about 0.1 s
            // instead of a full second.
            for (int W = 0; W < 10 && Sending; ++W)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    int64_t Slowest = 0;
    size_t MostThreads = 0;
    // Twenty probes about 100 ms apart, sampling the thread count while all the connections are
    // pending.
    for (int I = 0; I < 20; ++I) {
        const auto T0 = TClock::now();
        const THttpReply R = HttpGet(Port, "/api/status");
        Slowest = std::max(Slowest, MsSince(T0));
        EXPECT_EQ(R.Status, 200);
        MostThreads = std::max(MostThreads, ThreadCount());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::cout << "status answered in at most " << Slowest << " ms with 1100 slow clients; threads " << Before
              << " -> " << MostThreads << "\n";
    EXPECT_LT(Slowest, 1000); // 100 ms expected; generous under load
    EXPECT_LE(MostThreads, Before + 8);

    // Every one of them is dropped once its time for the head is up.
    EXPECT_TRUE(WaitUntil(
        [&] {
            // Closed drains what each connection received, so only the close itself decides.
            for (auto* Set : {&Half, &Slow})
                for (TClient& C : *Set)
                    if (!C.Closed()) return false;
            return true;
        },
        20000));
    // The thread captures Slow by reference, so it must be stopped and joined before the vectors
    // go; destroying a joinable std::thread would terminate the process.
    Sending = false;
    Trickle.join();
}

// A body declared over the limit is refused with 413 within 5 s; a 3 MiB body is accepted while
// status keeps answering.
TEST_F(WebFrame, BodiesAreBoundedAndReadInLinearTime) {
    // Over the limit: refused before it is read.
    {
        const auto T0 = TClock::now();
        TClient C(Port);
        // 5u << 20 declares 5,242,880 bytes but only 100,000 are sent, so an answer can only come
        // from the declared length being refused.
        C.Send("POST /api/config HTTP/1.1\r\n" + Host() + "Content-Length: " + std::to_string(5u << 20) +
               "\r\n\r\n" + std::string(100000, '\\'));
        ExpectErrorDocument(C.ReadAll(10000), 413, "grande demais");
        EXPECT_LT(MsSince(T0), 5000);
    }
    // Just under it: a station name of backslashes, read in linear time while
    // the status keeps answering.
    const std::string Name(3u << 20, '\\');
    auto Big = std::async(std::launch::async, [&] {
        const auto T0 = TClock::now();
        const THttpReply R =
            HttpRequest(Port, "POST", "/api/config", R"({"stationName":")" + Name + R"("})", {}, 60000);
        return std::make_pair(R, MsSince(T0));
    });
    int64_t Slowest = 0;
    // Status is polled every 50 ms while the big request runs; each must be 200, and the slowest
    // time is only printed.
    while (Big.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        const auto T0 = TClock::now();
        EXPECT_EQ(HttpGet(Port, "/api/status").Status, 200);
        Slowest = std::max(Slowest, MsSince(T0));
    }
    const auto [R, Ms] = Big.get();
    std::cout << "3 MiB of backslashes: " << Ms << " ms; status meanwhile at most " << Slowest << " ms\n";
    EXPECT_EQ(R.Status, 200) << R.Body;
    EXPECT_EQ(Config.Get().StationName.size(), Name.size() / 2);
    EXPECT_LT(Ms, 20000);
}

TEST_F(WebFrame, RefusedRequestsAreNotRead) {
    struct TCase {
        const char* Name;
        bool TokenMode;
        std::string Head;
    };
    const std::string Huge = "Content-Length: 300000000\r\n";
    const TCase Cases[] = {
        {"foreign host", false, "POST /api/config HTTP/1.1\r\nHost: evil.example\r\n" + Huge},
        {"foreign origin", false,
         "POST /api/config HTTP/1.1\r\n" + Host() + "Origin: http://evil.example\r\n" + Huge},
        {"no token", true, "POST /api/config HTTP/1.1\r\nHost: 10.0.0.1\r\n" + Huge},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // The server is restarted with an address and an access token to require; Start updates
        // Port to the new listening port.
        if (C.TokenMode) {
            Srv->Stop();
            Start(TListenOptions{"127.0.0.1", "t0ken-0123456789abcdef"});
        }
        const auto T0 = TClock::now();
        TClient Cl(Port);
        // The blank line ends the head and no body byte is ever sent: with 300,000,000 declared,
        // the 403 must come without reading the body and without a 100 Continue.
        Cl.Send(C.Head + "Expect: 100-continue\r\n\r\n");
        const std::string A = Cl.ReadAll(5000);
        ExpectErrorDocument(A, 403, "acesso negado");
        EXPECT_EQ(A.find("100 Continue"), std::string::npos);
        EXPECT_LT(MsSince(T0), 3000);
    }
}

// The smaller faults of the frame, one case each.
TEST_F(WebFrame, RequestForms) {
    // A form-encoded body is a body like any other.
    const std::string Form = R"({"stationName":"Radio )" + std::string(20000, 'x') + R"("})";
    // The body is JSON despite the form content type, and is stored anyway: "Radio " plus 20000
    // 'x' gives 6 + 20000 characters.
    const THttpReply F = HttpRequest(Port, "POST", "/api/config", Form,
                                     {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(F.Status, 200) << F.Body;
    EXPECT_EQ(Config.Get().StationName.size(), 6u + 20000u);

    // Methods in any letter case.
    for (const char* M : {"get", "Get", "gEt"}) {
        // The status body must begin with {"live":false for each case spelling of the method.
        const std::string A = Raw(std::string(M) + " /api/status HTTP/1.1\r\n" + Host() + "\r\n");
        EXPECT_EQ(StatusOf(A), 200) << M;
        EXPECT_EQ(BodyOf(A).rfind("{\"live\":false", 0), 0u) << M;
    }
    // A mixed-case POST with a two-byte body "{}".
    EXPECT_EQ(StatusOf(Raw("Post /api/config HTTP/1.1\r\n" + Host() + "Content-Length: 2\r\n\r\n{}")), 200);

    // A client that half-closes after its request still gets the answer.
    EXPECT_EQ(StatusOf(Raw("GET /api/status HTTP/1.1\r\n" + Host() + "\r\n", true)), 200);
    // Half-closing after the body must not stop the answer either.
    EXPECT_EQ(StatusOf(Raw("POST /api/config HTTP/1.1\r\n" + Host() + "Content-Length: 2\r\n\r\n{}", true)),
              200);

    // Two Host headers.
    ExpectErrorDocument(Raw("GET /api/status HTTP/1.1\r\n" + Host() + Host() + "\r\n"), 400, "Host");
    // A repeated identical Host and a differing second Host both give 400.
    ExpectErrorDocument(Raw("GET /api/status HTTP/1.1\r\n" + Host() + "Host: evil.example\r\n\r\n"), 400,
                        "Host");

    // Header size and count.
    ExpectErrorDocument(Raw("GET / HTTP/1.1\r\n" + Host() + "X-Big: " + std::string(20000, 'b') + "\r\n\r\n"),
                        431, "cabecalhos");
    // 200 short headers, to hit the header count limit apart from the size limit tested by the
    // 20000-byte header just above.
    std::string Many;
    for (int I = 0; I < 200; ++I)
        Many += "X-" + std::to_string(I) + ": 1\r\n";
    ExpectErrorDocument(Raw("GET / HTTP/1.1\r\n" + Host() + Many + "\r\n"), 431, "cabecalhos");
    // A chunked body without Content-Length is refused with 411.
    ExpectErrorDocument(Raw("GET / HTTP/1.1\r\n" + Host() + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
                        411, "Content-Length");
    ExpectErrorDocument(Raw("NOT A REQUEST\r\n\r\n"), 400, "invalid");

    // Ranges: one is served, thousands give the whole file once.
    const std::string One = Raw("GET / HTTP/1.1\r\n" + Host() + "Range: bytes=10-19\r\n\r\n");
    // Bytes 10 to 19 are inclusive, so the body is 10 'i' characters.
    EXPECT_EQ(StatusOf(One), 206);
    EXPECT_EQ(BodyOf(One), std::string(10, 'i'));
    // "0-0" plus 1999 ranges of "0-999"; the server must give a plain 200 with the 1000-byte file
    // once, not one part per range.
    std::string Ranges = "bytes=0-0";
    for (int I = 1; I < 2000; ++I)
        Ranges += ",0-999";
    const std::string Many2 = Raw("GET / HTTP/1.1\r\n" + Host() + "Range: " + Ranges + "\r\n\r\n");
    EXPECT_EQ(StatusOf(Many2), 200);
    EXPECT_EQ(BodyOf(Many2).size(), 1000u);
}

// A token with '+', '/' and '=' must match both percent-encoded and raw in the query, so a raw '+'
// is taken literally rather than as a space; the cookie, whose name includes the port, carries the
// decoded token. "%20" decodes to a space, so that token differs and gets 403.
TEST_F(WebFrame, TokenInTheQueryIsPercentDecoded) {
    const std::string Token = "Ab+/=c-._~0123456789";
    Srv->Stop();
    Start(TListenOptions{"127.0.0.1", Token});
    for (const std::string& Q : {std::string("Ab%2B%2F%3Dc-._~0123456789"), Token}) {
        const THttpReply R = HttpGet(Port, "/?token=" + Q);
        EXPECT_EQ(R.Status, 200) << Q;
        EXPECT_NE(R.Header("set-cookie").find("ridizidaze_token_" + std::to_string(Port) + "=" + Token),
                  std::string::npos)
            << Q;
    }
    EXPECT_EQ(HttpGet(Port, "/?token=Ab%20%2F%3Dc-._~0123456789").Status, 403);
}
