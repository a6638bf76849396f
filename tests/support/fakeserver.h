// A scripted TCP server on 127.0.0.1 for protocol tests.
//
// Every accepted connection follows a script of steps (read a line, send a
// text, stay silent, hang up) and records every byte the client sends. The
// n-th connection follows the n-th script; connections beyond the last script
// follow the last one. When a script runs out without hanging up, the server
// keeps the connection open and goes on recording until the client closes it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TFakeStep {
    enum TKind { ReadLine, Send, Silence, Hangup };
    TKind Kind = ReadLine;
    std::string Text;
    int Ms = 0;

    // Wait for the next line (up to a line feed) from the client.
    static TFakeStep Line() { return {ReadLine, {}, 0}; }
    // Send Text as it stands (add the line ends you want).
    static TFakeStep Reply(std::string Text) { return {Send, std::move(Text), 0}; }
    // Say nothing for Ms milliseconds (recording goes on).
    static TFakeStep Quiet(int Ms) { return {Silence, {}, Ms}; }
    // Close the connection.
    static TFakeStep Close() { return {Hangup, {}, 0}; }
};

using TFakeScript = std::vector<TFakeStep>;

class TFakeServer {
  public:
    explicit TFakeServer(std::vector<TFakeScript> Scripts);
    ~TFakeServer();
    TFakeServer(const TFakeServer&) = delete;
    TFakeServer& operator=(const TFakeServer&) = delete;

    int Port() const { return FPort; }
    // Connections accepted so far.
    size_t Connections() const;
    // Everything the client sent on connection Index (0-based) so far.
    std::string Received(size_t Index) const;
    // Waits until connection Index exists and its client has closed it (or the
    // script hung up); false after TimeoutMs.
    bool WaitClosed(size_t Index, int TimeoutMs) const;
    // Waits until connection Index has received at least Bytes bytes.
    bool WaitReceived(size_t Index, size_t Bytes, int TimeoutMs) const;

  private:
    struct TConn {
        std::string Data;
        bool Closed = false;
    };
    void AcceptLoop(std::stop_token Stop);
    void Serve(std::stop_token Stop, int Fd, size_t Index, TConn& C);

    std::vector<TFakeScript> FScripts;
    int FListenFd = -1;
    int FPort = 0;
    mutable std::mutex FLock;
    mutable std::condition_variable FChanged;
    std::vector<std::unique_ptr<TConn>> FConns;
    std::vector<std::jthread> FWorkers; // touched only by the accept thread and the destructor
    std::jthread FAcceptor;
};
