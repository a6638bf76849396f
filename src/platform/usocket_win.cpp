// TCP sockets on Windows (Winsock 2): getaddrinfo, a non-blocking connect
// waited for with WSAPoll, SO_RCVTIMEO / SO_SNDTIMEO for the I/O time-outs.
// Windows raises no signal on a write to a closed connection. A SOCKET is
// kept in the int handle: Windows documents that socket handles fit in 32 bits.
#include "platform/usocket.h"

#include "platform/utls.h"

#include "platform/uwide_win.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace {

// Winsock is started once, on first use, and left running until the program ends.
void EnsureWinsock() {
    static const bool Started = [] {
        WSADATA Data;
        return WSAStartup(MAKEWORD(2, 2), &Data) == 0;
    }();
    (void)Started;
}

SOCKET S(int Fd) {
    return static_cast<SOCKET>(static_cast<unsigned>(Fd));
}

int FdOf(SOCKET Sock) {
    return Sock == INVALID_SOCKET ? -1 : static_cast<int>(Sock);
}

bool SetTimeout(int Fd, int Option, int Ms) {
    if (Fd < 0) return false;
    const DWORD V = Ms > 0 ? static_cast<DWORD>(Ms) : 0;
    return setsockopt(S(Fd), SOL_SOCKET, Option, reinterpret_cast<const char*>(&V), sizeof V) == 0;
}

void NoDelay(SOCKET Sock) {
    const BOOL One = TRUE;
    setsockopt(Sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&One), sizeof One);
}

bool SetBlocking(SOCKET Sock, bool Blocking) {
    u_long NonBlocking = Blocking ? 0 : 1;
    return ioctlsocket(Sock, FIONBIO, &NonBlocking) == 0;
}

// Connects Sock (non-blocking) to Addr; 0 on success, else a Winsock error
// (WSAETIMEDOUT on time-out, WSAECANCELLED on a stop request).
int ConnectOne(SOCKET Sock, const addrinfo* Addr, int TimeoutMs, const std::stop_token& Stop) {
    if (connect(Sock, Addr->ai_addr, static_cast<int>(Addr->ai_addrlen)) == 0) return 0;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return WSAGetLastError();
    const auto Start = std::chrono::steady_clock::now();
    for (;;) {
        if (Stop.stop_requested()) return WSAECANCELLED;
        int Slice = 100;
        if (TimeoutMs > 0) {
            const auto Spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - Start)
                                   .count();
            if (Spent >= TimeoutMs) return WSAETIMEDOUT;
            Slice = static_cast<int>(std::min<long long>(Slice, TimeoutMs - Spent));
        }
        WSAPOLLFD P{Sock, POLLWRNORM, 0};
        const int R = WSAPoll(&P, 1, Slice);
        if (R < 0) return WSAGetLastError();
        if (R == 0) continue;
        int SoErr = 0;
        int Len = sizeof SoErr;
        if (getsockopt(Sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&SoErr), &Len) != 0)
            return WSAGetLastError();
        return SoErr ? SoErr : ((P.revents & (POLLERR | POLLHUP)) ? WSAECONNREFUSED : 0);
    }
}

// The time-out set with SetReadTimeout / SetWriteTimeout (0: none). The
// socket keeps it; the waits below honour it themselves, since not every
// Winsock does (Wine ignores it on a blocking read).
DWORD TimeoutOf(SOCKET Sock, int Option) {
    DWORD V = 0;
    int Len = sizeof V;
    return getsockopt(Sock, SOL_SOCKET, Option, reinterpret_cast<char*>(&V), &Len) == 0 ? V : 0;
}

// Waits for Events within the socket's time-out; false when it ran out (an
// error is left to the read or write to report).
bool WaitReady(SOCKET Sock, short Events, int Option) {
    const DWORD Ms = TimeoutOf(Sock, Option);
    if (Ms == 0) return true;
    WSAPOLLFD P{Sock, Events, 0};
    return WSAPoll(&P, 1, static_cast<INT>(Ms)) != 0;
}

std::string SocketErrorText(int Code) {
    return Win32ErrorText(static_cast<unsigned long>(Code));
}

} // namespace

TTcpClient TTcpClient::Connect(const std::string& Host, uint16_t Port, int ConnectTimeoutMs, std::string* Err,
                               std::stop_token Stop) {
    EnsureWinsock();
    addrinfo Hints{};
    Hints.ai_family = AF_UNSPEC;
    Hints.ai_socktype = SOCK_STREAM;
    Hints.ai_protocol = IPPROTO_TCP;
    addrinfo* List = nullptr;
    const std::string Service = std::to_string(Port);
    if (const int Gai = getaddrinfo(Host.c_str(), Service.c_str(), &Hints, &List); Gai != 0) {
        if (Err) *Err = SocketErrorText(Gai);
        return {};
    }
    int LastErr = WSAECONNREFUSED;
    for (const addrinfo* A = List; A; A = A->ai_next) {
        // Not inherited by child processes.
        const SOCKET Sock =
            WSASocketW(A->ai_family, A->ai_socktype, A->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        if (Sock == INVALID_SOCKET || !SetBlocking(Sock, false)) {
            LastErr = WSAGetLastError();
            if (Sock != INVALID_SOCKET) closesocket(Sock);
            continue;
        }
        LastErr = ConnectOne(Sock, A, ConnectTimeoutMs, Stop);
        if (LastErr == 0) {
            SetBlocking(Sock, true);
            NoDelay(Sock);
            freeaddrinfo(List);
            if (Err) Err->clear();
            return TTcpClient(FdOf(Sock));
        }
        closesocket(Sock);
        if (LastErr == WSAECANCELLED) break;
    }
    freeaddrinfo(List);
    if (Err) {
        if (LastErr == WSAETIMEDOUT)
            *Err = "tempo esgotado";
        else if (LastErr == WSAECANCELLED)
            *Err = "cancelado";
        else
            *Err = SocketErrorText(LastErr);
    }
    return {};
}

bool TTcpClient::SetReadTimeout(int Ms) {
    return SetTimeout(FFd, SO_RCVTIMEO, Ms);
}

bool TTcpClient::SetWriteTimeout(int Ms) {
    return SetTimeout(FFd, SO_SNDTIMEO, Ms);
}

long TTcpClient::Recv(void* Buf, size_t Count, bool* TimedOut, std::string* Err) {
    if (TimedOut) *TimedOut = false;
    if (FFd < 0) {
        if (Err) *Err = "socket fechado";
        return -1;
    }
    if (!WaitReady(S(FFd), POLLRDNORM, SO_RCVTIMEO)) {
        if (TimedOut) *TimedOut = true;
        return -1;
    }
    const int N =
        recv(S(FFd), static_cast<char*>(Buf), static_cast<int>(std::min<size_t>(Count, 1u << 30)), 0);
    if (N >= 0) return N;
    const int E = WSAGetLastError();
    if (E == WSAETIMEDOUT || E == WSAEWOULDBLOCK) {
        if (TimedOut) *TimedOut = true;
    } else if (Err) {
        *Err = SocketErrorText(E);
    }
    return -1;
}

long TTcpClient::Send(const void* Buf, size_t Count, std::string* Err) {
    if (FFd < 0) {
        if (Err) *Err = "socket fechado";
        return -1;
    }
    if (!WaitReady(S(FFd), POLLWRNORM, SO_SNDTIMEO)) {
        if (Err) *Err = "tempo esgotado";
        return -1;
    }
    const int N =
        send(S(FFd), static_cast<const char*>(Buf), static_cast<int>(std::min<size_t>(Count, 1u << 30)), 0);
    if (N >= 0) return N;
    const int E = WSAGetLastError();
    if (Err) *Err = (E == WSAETIMEDOUT || E == WSAEWOULDBLOCK) ? "tempo esgotado" : SocketErrorText(E);
    return -1;
}

long TTcpClient::SendNow(const void* Buf, size_t Count, std::string* Err) {
    if (FFd < 0) {
        if (Err) *Err = "socket fechado";
        return -1;
    }
    // No per-call "don't wait" on Windows: a connection that can take data
    // now gets a piece small enough for its buffer.
    WSAPOLLFD P{S(FFd), POLLWRNORM, 0};
    const int R = WSAPoll(&P, 1, 0);
    if (R < 0 || (P.revents & (POLLERR | POLLNVAL))) {
        if (Err) *Err = SocketErrorText(R < 0 ? WSAGetLastError() : WSAECONNRESET);
        return -1;
    }
    if (R == 0 || !(P.revents & POLLWRNORM)) return 0;
    return Send(Buf, std::min<size_t>(Count, 8192), Err);
}

bool TTcpClient::PeerClosed() {
    if (FFd < 0) return true;
    for (;;) {
        WSAPOLLFD P{S(FFd), POLLRDNORM, 0};
        const int R = WSAPoll(&P, 1, 0);
        if (R < 0) return true;
        if (R == 0) return false;
        if (P.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
        u_long Avail = 0;
        if (ioctlsocket(S(FFd), FIONREAD, &Avail) != 0) return true;
        if (Avail == 0) return true; // readable with nothing to read: the peer has closed
        char Drop[512];
        if (recv(S(FFd), Drop, static_cast<int>(std::min<u_long>(Avail, sizeof Drop)), 0) <= 0) return true;
    }
}

bool TTcpClient::PeerQueue(long&, uint32_t&) const {
    return false; // Windows does not tell
}

void TTcpClient::Shutdown() {
    if (FFd >= 0) shutdown(S(FFd), SD_BOTH);
}

void TTcpClient::Close() {
    FTls.reset();
    if (FFd >= 0) {
        closesocket(S(FFd));
        FFd = -1;
    }
}

// ---------------------------------------------------------------- listener

TTcpListener TTcpListener::Listen(const std::string& Address, uint16_t Port, int Backlog, std::string* Err,
                                  int* ErrNo) {
    EnsureWinsock();
    auto Fail = [&](int E) {
        if (Err) *Err = SocketErrorText(E);
        if (ErrNo) *ErrNo = E;
        return TTcpListener();
    };
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    if (inet_pton(AF_INET, Address.c_str(), &A.sin_addr) != 1) return Fail(WSAEINVAL);
    const SOCKET Sock = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (Sock == INVALID_SOCKET) return Fail(WSAGetLastError());
    TTcpListener L;
    L.FFd = FdOf(Sock);
    // Windows' SO_REUSEADDR would let another socket take the port over;
    // exclusive use makes a taken port fail, so the next one is tried.
    const BOOL One = TRUE;
    setsockopt(Sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&One), sizeof One);
    if (bind(Sock, reinterpret_cast<const sockaddr*>(&A), sizeof A) != 0) return Fail(WSAGetLastError());
    if (listen(Sock, Backlog) != 0) return Fail(WSAGetLastError());
    if (Err) Err->clear();
    if (ErrNo) *ErrNo = 0;
    return L;
}

TTcpClient TTcpListener::Accept(int TimeoutMs) {
    if (FFd < 0) return {};
    WSAPOLLFD P{S(FFd), POLLRDNORM, 0};
    if (WSAPoll(&P, 1, TimeoutMs < 0 ? 0 : TimeoutMs) <= 0) return {};
    const SOCKET Sock = accept(S(FFd), nullptr, nullptr);
    if (Sock == INVALID_SOCKET) return {};
    SetHandleInformation(reinterpret_cast<HANDLE>(Sock), HANDLE_FLAG_INHERIT, 0);
    NoDelay(Sock);
    return TTcpClient(FdOf(Sock));
}

void TTcpListener::Close() {
    if (FFd >= 0) {
        closesocket(S(FFd));
        FFd = -1;
    }
}
