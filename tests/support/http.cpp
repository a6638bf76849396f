/*
 * Speaks HTTP/1.1 over loopback sockets byte for byte, sets up the shared access token, and holds
 * ports for tests. HttpRequest builds the request text and SendRawHttp sends it. SendRawHttp then
 * reads until the server closes or the deadline passes, and Parse fills the status, lower-cased
 * headers and body from the raw bytes. The token is placed in the environment while static objects
 * are initialised, before any test starts a program that reads it.
 */
#include "support/http.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Only ASCII letters are lowered, independent of the locale.
std::string Lower(std::string S) {
    for (char& C : S)
        if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
    return S;
}

sockaddr_in Loopback(int Port) {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(static_cast<uint16_t>(Port));
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return A;
}

// Without the blank line that ends the head nothing is parsed, so a truncated reply keeps Ok false
// with only Raw filled.
void Parse(THttpReply& R) {
    size_t HeadEnd = R.Raw.find("\r\n\r\n");
    if (HeadEnd == std::string::npos) return;
    std::string Head = R.Raw.substr(0, HeadEnd);
    R.Body = R.Raw.substr(HeadEnd + 4);
    size_t LineEnd = Head.find("\r\n");
    std::string StatusLine = Head.substr(0, LineEnd);
    if (StatusLine.compare(0, 5, "HTTP/") != 0) return;
    size_t Sp = StatusLine.find(' ');
    if (Sp == std::string::npos) return;
    // The code is read after the first space: "HTTP/1.1 404 Not Found" gives 404. A non-numeric
    // code gives 0, and Ok stays false.
    R.Status = std::atoi(StatusLine.c_str() + Sp + 1);
    R.Ok = R.Status > 0;
    size_t P = LineEnd == std::string::npos ? Head.size() : LineEnd + 2;
    while (P < Head.size()) {
        size_t E = Head.find("\r\n", P);
        if (E == std::string::npos) E = Head.size();
        std::string Line = Head.substr(P, E - P);
        size_t C = Line.find(':');
        if (C != std::string::npos) {
            std::string V = Line.substr(C + 1);
            // Only leading spaces are stripped. A repeated header name keeps its last value.
            while (!V.empty() && V[0] == ' ')
                V.erase(0, 1);
            R.Headers[Lower(Line.substr(0, C))] = V;
        }
        P = E + 2;
    }
}
} // namespace

constexpr const char* CTestToken = "ridizidaze-tests-0123456789abcdef";

// Before any test runs: servers and programs started by the tests read it.
[[maybe_unused]] const bool GTokenSet = setenv("RIDIZIDAZE_TOKEN", CTestToken, 0) == 0;

// The environment is read rather than the constant because setenv with overwrite 0 keeps a token
// set before the tests started. An unset or empty variable falls back to CTestToken.
std::string TestAccessToken() {
    const char* T = std::getenv("RIDIZIDAZE_TOKEN");
    return T && *T ? T : CTestToken;
}

std::string THttpReply::Header(const std::string& LowerName) const {
    auto It = Headers.find(LowerName);
    return It == Headers.end() ? std::string() : It->second;
}

THttpReply SendRawHttp(int Port, const std::string& Request, int TimeoutMs) {
    THttpReply R;
    int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0) return R;
    sockaddr_in A = Loopback(Port);
    if (connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        close(Fd);
        return R;
    }
    size_t Sent = 0;
    // send may take only part of the request, so the loop continues from where it stopped. It
    // gives up on an error.
    while (Sent < Request.size()) {
        ssize_t N = send(Fd, Request.data() + Sent, Request.size() - Sent, MSG_NOSIGNAL);
        if (N <= 0) break;
        Sent += static_cast<size_t>(N);
    }
    // The deadline counts from the end of sending and covers the whole reply, not each read.
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    char Buf[8192];
    for (;;) {
        auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline -
                                                                          std::chrono::steady_clock::now());
        if (Left.count() <= 0) break;
        pollfd P{Fd, POLLIN, 0};
        int Rc = poll(&P, 1, static_cast<int>(Left.count()));
        // A signal interrupting poll retries with the remaining time. A timeout or an error ends
        // reading with whatever has arrived.
        if (Rc < 0 && errno == EINTR) continue;
        if (Rc <= 0) break;
        ssize_t N = recv(Fd, Buf, sizeof Buf, 0);
        if (N <= 0) break;
        R.Raw.append(Buf, static_cast<size_t>(N));
    }
    close(Fd);
    Parse(R);
    return R;
}

THttpReply HttpRequest(int Port, const std::string& Method, const std::string& Path, const std::string& Body,
                       const THeaderList& Headers, int TimeoutMs) {
    std::string Req = Method + " " + Path + " HTTP/1.1\r\n";
    // A path containing token= is taken as already carrying a credential, so no bearer header is
    // added.
    bool HasHost = false, HasCredential = Path.find("token=") != std::string::npos;
    for (const auto& H : Headers) {
        if (Lower(H.first) == "host") HasHost = true;
        if (Lower(H.first) == "authorization" || Lower(H.first) == "cookie") HasCredential = true;
    }
    // A Host entry in Headers suppresses the generated Host even when its value is empty. The loop
    // below then drops that empty entry, so no Host is sent at all; Authorization works the same
    // way.
    if (!HasHost) Req += "Host: 127.0.0.1:" + std::to_string(Port) + "\r\n";
    if (!HasCredential) Req += "Authorization: Bearer " + TestAccessToken() + "\r\n";
    Req += "Connection: close\r\n";
    // A POST with an empty body still gets Content-Length: 0, and a GET with a body gets one too.
    if (!Body.empty() || (Method != "GET" && Method != "HEAD" && Method != "OPTIONS"))
        Req += "Content-Length: " + std::to_string(Body.size()) + "\r\n";
    for (const auto& H : Headers)
        if (!H.second.empty() || (Lower(H.first) != "host" && Lower(H.first) != "authorization"))
            Req += H.first + ": " + H.second + "\r\n";
    Req += "\r\n" + Body;
    return SendRawHttp(Port, Req, TimeoutMs);
}

// When socket, bind or listen fails, FFd stays -1 and Held reports false. The constructor never
// throws.
TPortHolder::TPortHolder(int Port) {
    FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FFd < 0) return;
    // SO_REUSEADDR lets it bind over connections still in TIME_WAIT; it does not
    // let anyone else bind the port while this socket listens.
    int Yes = 1;
    setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &Yes, sizeof Yes);
    sockaddr_in A = Loopback(Port);
    if (bind(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(FFd, 4) != 0) {
        close(FFd);
        FFd = -1;
    }
}

TPortHolder::~TPortHolder() {
    if (FFd >= 0) close(FFd);
}
