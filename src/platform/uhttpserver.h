// A small HTTP/1.1 server with bounded resources, for the control server.
//
// One thread (the caller of Run) accepts connections and reads every request
// without blocking: its request line and headers must arrive within a few
// seconds, and they are checked (sizes, header count, a repeated Host, and the
// caller's own access check) before any byte of the body is read. Only a
// complete request reaches a handler thread, and at most MaxHandlers of those
// run at once; the others wait in line. So clients that send slowly or never
// finish hold a socket and a small buffer for a few seconds, never a thread.
// Clients together hold at most half of the process's open-file limit (the
// oldest waiting one makes room for a new one), so the rest is always there
// for the program's own helpers and files.
//
// One request per connection: every answer carries "Connection: close".
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct THttpLimits {
    size_t MaxHandlers = 64;         // requests being answered at once
    size_t MaxWaiting = 1024;        // connections still sending (the oldest is dropped beyond)
    size_t MaxQueued = 256;          // complete requests waiting for a handler (503 beyond)
    int HeadTimeoutMs = 5000;        // request line and headers, from the connection's start
    int BodyIdleMs = 10000;          // longest pause while the body arrives
    int WriteTimeoutMs = 10000;      // longest pause while the answer is sent
    size_t MaxHeadBytes = 16 * 1024; // request line and headers together
    size_t MaxHeaderCount = 100;     // header lines
    size_t MaxBodyBytes = 4u << 20;  // Content-Length
    size_t MaxRanges = 1;            // byte ranges served from one Range header
};

struct THttpServerRequest {
    std::string Method;                                       // upper case
    std::string Target;                                       // as sent: path and query
    std::vector<std::pair<std::string, std::string>> Headers; // names in lower case, values trimmed
    std::string Body;

    // First value of a header (Name in lower case), empty when absent.
    std::string Header(const std::string& Name) const;
    size_t HeaderCount(const std::string& Name) const;
};

struct THttpAnswer {
    int Status = 200;
    std::vector<std::pair<std::string, std::string>> Headers; // Content-Type among them
    std::string Body;
};

class THttpListener {
  public:
    // Called on the accepting thread once the request line and headers are in,
    // before the body is read: an answer refuses the request (its body is
    // never read), nullopt lets it go on. Must be quick.
    using THeadCheck = std::function<std::optional<THttpAnswer>(const THttpServerRequest&)>;
    // Answers a complete request, on a handler thread.
    using THandler = std::function<THttpAnswer(const THttpServerRequest&)>;
    // The answer to a request the server itself refuses (Status 400, 408, 411,
    // 413, 431, 503) with a short reason.
    using TErrorReply = std::function<THttpAnswer(int Status, const std::string& Reason)>;

    THttpListener(THttpLimits Limits, THeadCheck Check, THandler Handler, TErrorReply Error);
    ~THttpListener(); // Stop
    THttpListener(const THttpListener&) = delete;
    THttpListener& operator=(const THttpListener&) = delete;

    // Binds and listens on Address (IPv4) and Port; Port 0 takes a free port,
    // see Port(). SO_REUSEADDR only, so a port taken by another program fails.
    // False with Err set (the system's reason) on failure.
    bool Bind(const std::string& Address, int Port, std::string& Err);
    // The bound port (0 before Bind).
    int Port() const;
    // Serves until Stop; returns at once when not bound.
    void Run();
    // Ends Run, closes the connections that are not being answered, and waits
    // for the handlers that run. Safe from any thread, also before Run.
    void Stop();
    // Open connections: still sending, waiting in line, or being answered.
    size_t Connections() const;
    // Handler threads alive.
    size_t HandlerThreads() const;

  private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};

// The status line's reason phrase ("OK", "Not Found", ...).
const char* HttpReasonPhrase(int Status);
