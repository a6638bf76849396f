/*
 * Runs a scripted TCP server on a loopback port. One accept thread hands each connection to its
 * own worker thread, which plays the script and records the client's bytes. Connection records
 * live in FConns behind unique_ptr, so a worker's TConn reference survives the vector growing.
 * FLock guards their data, and FChanged is notified on each new connection, each arrival of bytes
 * and each close; the Wait methods sleep on it. The destructor stops the acceptor before the
 * workers, so no worker is added while the others are being stopped.
 */
#include "support/fakeserver.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using TClock = std::chrono::steady_clock;

} // namespace

TFakeServer::TFakeServer(std::vector<TFakeScript> Scripts) : FScripts(std::move(Scripts)) {
    // An empty script list becomes one empty script, so every connection just records until the
    // client closes it.
    if (FScripts.empty()) FScripts.push_back({});
    FListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FListenFd < 0) throw std::runtime_error("fake server: socket failed");
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, and getsockname then reads which one was given.
    A.sin_port = 0;
    socklen_t Len = sizeof A;
    if (bind(FListenFd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(FListenFd, 16) != 0 ||
        getsockname(FListenFd, reinterpret_cast<sockaddr*>(&A), &Len) != 0) {
        close(FListenFd);
        throw std::runtime_error("fake server: cannot listen on 127.0.0.1");
    }
    FPort = ntohs(A.sin_port);
    FAcceptor = std::jthread([this](std::stop_token Stop) { AcceptLoop(Stop); });
}

TFakeServer::~TFakeServer() {
    FAcceptor.request_stop();
    FAcceptor.join();
    for (auto& W : FWorkers)
        W.request_stop();
    // Destroying each jthread joins it. Workers check their stop token between polls of at most 50
    // ms.
    FWorkers.clear(); // joins
    // The listening socket is closed only after the acceptor that polls it has joined.
    close(FListenFd);
}

size_t TFakeServer::Connections() const {
    std::lock_guard<std::mutex> L(FLock);
    return FConns.size();
}

std::string TFakeServer::Received(size_t Index) const {
    std::lock_guard<std::mutex> L(FLock);
    return Index < FConns.size() ? FConns[Index]->Data : std::string();
}

bool TFakeServer::WaitClosed(size_t Index, int TimeoutMs) const {
    std::unique_lock<std::mutex> L(FLock);
    return FChanged.wait_for(L, std::chrono::milliseconds(TimeoutMs),
                             [&] { return Index < FConns.size() && FConns[Index]->Closed; });
}

bool TFakeServer::WaitReceived(size_t Index, size_t Bytes, int TimeoutMs) const {
    std::unique_lock<std::mutex> L(FLock);
    return FChanged.wait_for(L, std::chrono::milliseconds(TimeoutMs),
                             [&] { return Index < FConns.size() && FConns[Index]->Data.size() >= Bytes; });
}

void TFakeServer::AcceptLoop(std::stop_token Stop) {
    while (!Stop.stop_requested()) {
        pollfd P{FListenFd, POLLIN, 0};
        // A 50 ms poll lets the loop see a stop request instead of blocking in accept.
        if (poll(&P, 1, 50) <= 0) continue;
        const int Fd = accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (Fd < 0) continue;
        size_t Index;
        TConn* Conn;
        {
            std::lock_guard<std::mutex> L(FLock);
            // The record is added and announced before the worker starts. Connections and
            // WaitClosed therefore see the connection even if the client never sends anything.
            FConns.push_back(std::make_unique<TConn>());
            Index = FConns.size() - 1;
            Conn = FConns.back().get();
        }
        FChanged.notify_all();
        FWorkers.emplace_back([this, Fd, Index, Conn](std::stop_token S) { Serve(S, Fd, Index, *Conn); });
    }
}

void TFakeServer::Serve(std::stop_token Stop, int Fd, size_t Index, TConn& C) {
    size_t Consumed = 0;
    bool PeerGone = false;

    // Reads what is there within WaitMs; false once the client has closed.
    auto Pump = [&](int WaitMs) {
        pollfd P{Fd, POLLIN, 0};
        // No data within WaitMs counts as still open. recv returning 0 (an orderly close) or an
        // error marks the peer as gone.
        if (poll(&P, 1, WaitMs) <= 0) return true;
        char Buf[4096];
        const ssize_t N = recv(Fd, Buf, sizeof Buf, 0);
        if (N <= 0) {
            PeerGone = true;
            return false;
        }
        {
            std::lock_guard<std::mutex> L(FLock);
            C.Data.append(Buf, static_cast<size_t>(N));
        }
        FChanged.notify_all();
        return true;
    };
    auto HasLine = [&] {
        std::lock_guard<std::mutex> L(FLock);
        // Consumed marks where the last matched line ended, so each ReadLine step consumes exactly
        // one line. Lines already buffered by earlier reads are found without waiting.
        const size_t Lf = C.Data.find('\n', Consumed);
        if (Lf == std::string::npos) return false;
        Consumed = Lf + 1;
        return true;
    };

    // Connections beyond the last script reuse it: with two scripts, connection 3 plays script 1.
    const TFakeScript& Script = FScripts[std::min(Index, FScripts.size() - 1)];
    bool HungUp = false;
    for (const TFakeStep& Step : Script) {
        if (Stop.stop_requested() || PeerGone) break;
        if (Step.Kind == TFakeStep::ReadLine) {
            // Reads until a new line is buffered, the client closes, or a stop is requested. The
            // conditions do all the work, so the body is empty.
            while (!Stop.stop_requested() && !HasLine() && Pump(50)) {
            }
        } else if (Step.Kind == TFakeStep::Send) {
            // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A failed or partial send is
            // not retried.
            send(Fd, Step.Text.data(), Step.Text.size(), MSG_NOSIGNAL);
        } else if (Step.Kind == TFakeStep::Silence) {
            const auto End = TClock::now() + std::chrono::milliseconds(Step.Ms);
            // Recording goes on during the silence, which ends early if the client closes.
            while (!Stop.stop_requested() && TClock::now() < End && Pump(20)) {
            }
        } else {
            // Hangup ends the script at once: later steps are skipped and the connection is closed
            // without further reading.
            HungUp = true;
            break;
        }
    }
    // Without a hangup the connection stays open and keeps recording until the client closes it or
    // the server stops.
    if (!HungUp)
        while (!Stop.stop_requested() && Pump(50)) {
        }
    close(Fd);
    {
        std::lock_guard<std::mutex> L(FLock);
        // Closed is set after close(Fd), so when WaitClosed returns true the socket is already
        // shut on this side.
        C.Closed = true;
    }
    FChanged.notify_all();
}
