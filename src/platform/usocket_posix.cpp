// TCP client sockets on POSIX: getaddrinfo, non-blocking connect with poll,
// SO_RCVTIMEO / SO_SNDTIMEO for the I/O time-outs, MSG_NOSIGNAL on send.
#include "platform/usocket.h"

#include "platform/utls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>

namespace {

std::string ErrnoText(int Err) {
    return std::strerror(Err);
}

// Ms <= 0 leaves Tv at zero, which the system takes as no time-out; 1500 ms, for example, becomes
// 1 s and 500000 µs.
bool SetTimeout(int Fd, int Option, int Ms) {
    if (Fd < 0) return false;
    timeval Tv{};
    if (Ms > 0) {
        Tv.tv_sec = Ms / 1000;
        Tv.tv_usec = (Ms % 1000) * 1000;
    }
    return setsockopt(Fd, SOL_SOCKET, Option, &Tv, sizeof Tv) == 0;
}

// Connects Fd (non-blocking) to Addr; 0 on success, else an errno value
// (ETIMEDOUT on time-out, ECANCELED on a stop request).
int ConnectOne(int Fd, const addrinfo* Addr, int TimeoutMs, const std::stop_token& Stop) {
    // On a non-blocking socket connect normally fails with EINPROGRESS and finishes in the
    // background; it can also succeed at once, and any other errno is a real failure.
    if (connect(Fd, Addr->ai_addr, Addr->ai_addrlen) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    const auto Start = std::chrono::steady_clock::now();
    for (;;) {
        if (Stop.stop_requested()) return ECANCELED;
        // Polling in slices of at most 100 ms lets a stop request be noticed within about that
        // long, even with no time-out; with TimeoutMs 250 and 180 ms spent, the last slice is 70
        // ms.
        int Slice = 100;
        if (TimeoutMs > 0) {
            const auto Spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - Start)
                                   .count();
            if (Spent >= TimeoutMs) return ETIMEDOUT;
            if (TimeoutMs - Spent < Slice) Slice = static_cast<int>(TimeoutMs - Spent);
        }
        pollfd P{Fd, POLLOUT, 0};
        const int R = poll(&P, 1, Slice);
        if (R < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Nothing happened within the slice: loop back to check the stop request and the deadline
        // again.
        if (R == 0) continue;
        int SoErr = 0;
        socklen_t Len = sizeof SoErr;
        // POLLOUT only means the attempt has ended; SO_ERROR tells how: 0 for connected, otherwise
        // the errno of the failure.
        if (getsockopt(Fd, SOL_SOCKET, SO_ERROR, &SoErr, &Len) != 0) return errno;
        return SoErr;
    }
}

} // namespace

// Each resolved address is tried in order with the full ConnectTimeoutMs, so the total wait can be
// several time-outs. LastErr keeps the error of the last address tried, and that one is reported;
// the initial ECONNREFUSED is only reported if the loop never gets a socket to try.
TTcpClient TTcpClient::Connect(const std::string& Host, uint16_t Port, int ConnectTimeoutMs, std::string* Err,
                               std::stop_token Stop) {
    addrinfo Hints{};
    Hints.ai_family = AF_UNSPEC;
    Hints.ai_socktype = SOCK_STREAM;
    Hints.ai_protocol = IPPROTO_TCP;
    addrinfo* List = nullptr;
    const std::string Service = std::to_string(Port);
    const int Gai = getaddrinfo(Host.c_str(), Service.c_str(), &Hints, &List);
    if (Gai != 0) {
        if (Err) *Err = Gai == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(Gai);
        return {};
    }
    int LastErr = ECONNREFUSED;
    for (const addrinfo* A = List; A; A = A->ai_next) {
        // Non-blocking so ConnectOne can wait with poll and notice stop requests; close-on-exec
        // keeps the socket out of child programs.
        const int Fd = socket(A->ai_family, A->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, A->ai_protocol);
        if (Fd < 0) {
            LastErr = errno;
            continue;
        }
        LastErr = ConnectOne(Fd, A, ConnectTimeoutMs, Stop);
        if (LastErr == 0) {
            // Back to blocking mode, because Recv and Send depend on it: their waits are bounded
            // only by SO_RCVTIMEO / SO_SNDTIMEO, which report a lapse as EAGAIN.
            const int Flags = fcntl(Fd, F_GETFL);
            fcntl(Fd, F_SETFL, Flags & ~O_NONBLOCK);
            const int One = 1;
            setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
            freeaddrinfo(List);
            if (Err) Err->clear();
            return TTcpClient(Fd);
        }
        close(Fd);
        // A stop request ends the whole connect; any other failure moves on to the next address.
        if (LastErr == ECANCELED) break;
    }
    freeaddrinfo(List);
    if (Err) {
        if (LastErr == ETIMEDOUT)
            *Err = "tempo esgotado";
        else if (LastErr == ECANCELED)
            *Err = "cancelado";
        else
            *Err = ErrnoText(LastErr);
    }
    return {};
}

bool TTcpClient::SetReadTimeout(int Ms) {
    return SetTimeout(FFd, SO_RCVTIMEO, Ms);
}

bool TTcpClient::SetWriteTimeout(int Ms) {
    return SetTimeout(FFd, SO_SNDTIMEO, Ms);
}

// With a TLS session the bytes on the socket belong to it, so the read goes through the session.
// On the blocking socket, EAGAIN means SO_RCVTIMEO ran out rather than an error, so Err is left
// untouched; EINTR is retried.
long TTcpClient::Recv(void* Buf, size_t Count, bool* TimedOut, std::string* Err) {
    if (TimedOut) *TimedOut = false;
    if (FFd < 0) {
        if (Err) *Err = "socket fechado";
        return -1;
    }
    if (FTls) return FTls->Read(Buf, Count, TimedOut, Err);
    for (;;) {
        const ssize_t N = recv(FFd, Buf, Count, 0);
        if (N >= 0) return static_cast<long>(N);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (TimedOut) *TimedOut = true;
        } else if (Err) {
            *Err = ErrnoText(errno);
        }
        return -1;
    }
}

// MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of SIGPIPE. EAGAIN here
// means SO_SNDTIMEO ran out.
long TTcpClient::Send(const void* Buf, size_t Count, std::string* Err) {
    if (FFd < 0) {
        if (Err) *Err = "socket fechado";
        return -1;
    }
    if (FTls) return FTls->Write(Buf, Count, Err);
    for (;;) {
        const ssize_t N = send(FFd, Buf, Count, MSG_NOSIGNAL);
        if (N >= 0) return static_cast<long>(N);
        if (errno == EINTR) continue;
        if (Err) *Err = (errno == EAGAIN || errno == EWOULDBLOCK) ? "tempo esgotado" : ErrnoText(errno);
        return -1;
    }
}

// Refused on a TLS connection: raw bytes written here would not pass through the session.
long TTcpClient::SendNow(const void* Buf, size_t Count, std::string* Err) {
    if (FFd < 0 || FTls) {
        if (Err) *Err = FFd < 0 ? "socket fechado" : "envio sem espera numa conexao segura";
        return -1;
    }
    for (;;) {
        const ssize_t N = send(FFd, Buf, Count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (N >= 0) return static_cast<long>(N);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (Err) *Err = ErrnoText(errno);
        return -1;
    }
}

// Uses a zero-time poll, so it never waits. POLLRDHUP reports the peer's half close even when
// unread data is still queued. On a plain connection, pending data is read and dropped 512 bytes
// at a time until poll shows nothing more (false) or recv returns 0 (closed). A poll interrupted
// by a signal counts as not closed.
bool TTcpClient::PeerClosed() {
    if (FFd < 0) return true;
    for (;;) {
        pollfd P{FFd, static_cast<short>(POLLIN | POLLRDHUP), 0};
        const int R = poll(&P, 1, 0);
        if (R < 0) return errno != EINTR;
        if (R == 0) return false;
        if (P.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return true;
        // The bytes of a TLS session are not to be dropped.
        if (FTls) return false;
        char Drop[512];
        const ssize_t N = recv(FFd, Drop, sizeof Drop, MSG_DONTWAIT);
        if (N == 0) return true;
        if (N < 0) return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
}

// Unlike close, shutdown wakes threads blocked in recv or send on this socket, and the descriptor
// number cannot be reused while they still hold it.
void TTcpClient::Shutdown() {
    if (FFd >= 0) shutdown(FFd, SHUT_RDWR);
}

// The session is dropped before the descriptor it was bound to is closed.
void TTcpClient::Close() {
    FTls.reset();
    if (FFd >= 0) {
        close(FFd);
        FFd = -1;
    }
}

// ---------------------------------------------------------------- listener

TTcpListener TTcpListener::Listen(const std::string& Address, uint16_t Port, int Backlog, std::string* Err,
                                  int* ErrNo) {
    // Returning the empty listener destroys L, whose destructor closes a socket already opened.
    auto Fail = [&](int E) {
        if (Err) *Err = ErrnoText(E);
        if (ErrNo) *ErrNo = E;
        return TTcpListener();
    };
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    // Only a numeric IPv4 address is taken; a host name fails with EINVAL.
    if (inet_pton(AF_INET, Address.c_str(), &A.sin_addr) != 1) return Fail(EINVAL);
    TTcpListener L;
    L.FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (L.FFd < 0) return Fail(errno);
    const int One = 1;
    // Lets bind take a port whose earlier connections are still in TIME_WAIT.
    setsockopt(L.FFd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    if (bind(L.FFd, reinterpret_cast<const sockaddr*>(&A), sizeof A) != 0) return Fail(errno);
    if (listen(L.FFd, Backlog) != 0) return Fail(errno);
    if (Err) Err->clear();
    if (ErrNo) *ErrNo = 0;
    return L;
}

// A negative TimeoutMs is treated as 0. After EINTR the full time-out starts over.
TTcpClient TTcpListener::Accept(int TimeoutMs) {
    if (FFd < 0) return {};
    pollfd P{FFd, POLLIN, 0};
    int R;
    do
        R = poll(&P, 1, TimeoutMs < 0 ? 0 : TimeoutMs);
    while (R < 0 && errno == EINTR);
    if (R <= 0) return {};
    // The accepted socket stays blocking, so the time-outs set on it govern Recv and Send.
    const int Fd = accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (Fd < 0) return {};
    const int One = 1;
    setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    return TTcpClient(Fd);
}

void TTcpListener::Close() {
    if (FFd >= 0) {
        close(FFd);
        FFd = -1;
    }
}
