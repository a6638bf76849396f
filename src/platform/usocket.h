// TCP client sockets.
//
// TTcpClient is a move-only owner of one connected TCP socket. It connects by
// host name or address (IPv4 or IPv6, every address the resolver gives is
// tried in turn), with a connect time-out that a stop request can cut short.
// Reads and writes honour the time-outs set on the socket; writes never raise
// SIGPIPE when the peer has gone. The destructor closes the socket.
//
// Threads: one thread reads or writes while another may call Shutdown() to
// make a blocked read or write return at once. Close() and the destructor
// belong to the owner, after the other threads are done with the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

// The TLS session of a client connection (platform/utls.h).
class TTlsSession;

class TTcpClient {
  public:
    TTcpClient();
    ~TTcpClient();
    TTcpClient(TTcpClient&& Other) noexcept;
    TTcpClient& operator=(TTcpClient&& Other) noexcept;
    TTcpClient(const TTcpClient&) = delete;
    TTcpClient& operator=(const TTcpClient&) = delete;

    // Connects to Host:Port. ConnectTimeoutMs <= 0 waits as long as the system
    // does. A stop request on Stop abandons the attempt. On failure returns an
    // empty client and sets Err to a readable reason (resolver or socket
    // error text, or "tempo esgotado" / "cancelado").
    static TTcpClient Connect(const std::string& Host, uint16_t Port, int ConnectTimeoutMs, std::string* Err,
                              std::stop_token Stop = {});

    bool Valid() const { return FFd >= 0; }
    int Handle() const { return FFd; }

    // Turns the connection into the client side of a TLS session, before
    // anything else is sent or read on it. Without a Fingerprint the server's
    // certificate must chain to the system's trusted certificates and name
    // ServerName (a host name or an address); with one (the SHA-256 of the
    // certificate, 64 hexadecimal digits, colons and blanks allowed) exactly
    // that certificate is taken, self-signed or not. From then on Recv and
    // Send carry the session; SendNow and PeerClosed are for plain
    // connections only. The handshake waits up to TimeoutMs for the server.
    // False with Err set (a readable reason) when the handshake or the check
    // of the certificate fails; the connection is then of no further use.
    bool StartTls(const std::string& ServerName, const std::string& Fingerprint, int TimeoutMs,
                  std::string* Err);
    bool Tls() const { return FTls != nullptr; }

    // Read / write time-outs in milliseconds (0 = wait forever). False on error.
    bool SetReadTimeout(int Ms);
    bool SetWriteTimeout(int Ms);

    // Reads at most Count bytes: > 0 bytes read, 0 the peer closed the
    // connection, -1 nothing within the read time-out (TimedOut set) or an
    // error (Err set to its text).
    long Recv(void* Buf, size_t Count, bool* TimedOut = nullptr, std::string* Err = nullptr);
    // Writes at most Count bytes: > 0 bytes written, -1 on error or write
    // time-out (Err set to its text). Never raises SIGPIPE.
    long Send(const void* Buf, size_t Count, std::string* Err = nullptr);

    // Writes at most Count bytes without waiting: > 0 bytes written, 0 when
    // the connection takes nothing now, -1 on error (Err set). Never raises SIGPIPE.
    long SendNow(const void* Buf, size_t Count, std::string* Err = nullptr);
    // The peer has closed the connection (or it failed). Data the peer sent
    // is read and dropped. Does not wait.
    bool PeerClosed();

    // For a connection between two processes of this machine: the bytes the
    // peer has received but not yet read, and the user id of the peer's
    // owner. False when the system cannot tell.
    bool PeerQueue(long& Unread, uint32_t& Uid) const;

    // Ends both directions of the connection; blocked reads and writes on
    // other threads return. The socket stays open until Close().
    void Shutdown();
    void Close();

  private:
    friend class TTcpListener;
    explicit TTcpClient(int Fd);
    int FFd = -1;
    std::unique_ptr<TTlsSession> FTls;
};

// A listening TCP socket (IPv4), move-only; the destructor closes it.
class TTcpListener {
  public:
    TTcpListener() = default;
    ~TTcpListener();
    TTcpListener(TTcpListener&& Other) noexcept;
    TTcpListener& operator=(TTcpListener&& Other) noexcept;
    TTcpListener(const TTcpListener&) = delete;
    TTcpListener& operator=(const TTcpListener&) = delete;

    // Binds Address:Port with SO_REUSEADDR (never SO_REUSEPORT, so a taken
    // port fails) and listens. Empty with Err (and ErrNo) set on failure.
    static TTcpListener Listen(const std::string& Address, uint16_t Port, int Backlog, std::string* Err,
                               int* ErrNo = nullptr);

    bool Valid() const { return FFd >= 0; }
    int Handle() const { return FFd; }
    // Waits up to TimeoutMs (0: not at all) for a connection and accepts it;
    // an empty client when none came. Accepted connections send without delay
    // (TCP_NODELAY).
    TTcpClient Accept(int TimeoutMs);
    void Close();

  private:
    int FFd = -1;
};
