// The client side of a TLS session on a connected TCP socket: the handshake,
// the check of the server's certificate, and reads and writes through the
// session. TTcpClient owns one once StartTls has succeeded; nothing else uses
// this directly.
//
// Threads: one thread reads or writes at a time; another may shut the socket
// down (TTcpClient::Shutdown) to end a blocked read or write.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class TTlsSession {
  public:
    // Runs the handshake on Fd (connected, blocking, with its time-outs set).
    // Without Fingerprint the certificate must chain to the system's trusted
    // certificates and name ServerName; with one, the certificate's SHA-256
    // must be that one. Null with Err set on failure.
    static std::unique_ptr<TTlsSession> Start(int Fd, const std::string& ServerName,
                                              const std::string& Fingerprint, std::string& Err);
    ~TTlsSession();
    TTlsSession(const TTlsSession&) = delete;
    TTlsSession& operator=(const TTlsSession&) = delete;

    // As TTcpClient::Recv and Send.
    long Read(void* Buf, size_t Count, bool* TimedOut, std::string* Err);
    long Write(const void* Buf, size_t Count, std::string* Err);

  private:
    struct TImpl;
    explicit TTlsSession(std::unique_ptr<TImpl> AImpl);
    std::unique_ptr<TImpl> FImpl;
};

// A certificate fingerprint as written by people or tools ("AB:CD:…", with
// blanks or without separators) as 64 lower-case hexadecimal digits; "" when
// Text is not the SHA-256 of anything.
std::string NormalizeFingerprint(const std::string& Text);
