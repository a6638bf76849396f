// TLS client sessions with OpenSSL: the system's certificate store for
// verification, or one certificate pinned by its SHA-256.
#include "platform/utls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

// Deleters for std::unique_ptr, so OpenSSL objects are freed with their own free functions on
// every return path.
struct TCtxFree {
    void operator()(SSL_CTX* C) const { SSL_CTX_free(C); }
};
struct TSslFree {
    void operator()(SSL* S) const { SSL_free(S); }
};
struct TX509Free {
    void operator()(X509* X) const { X509_free(X); }
};

// The oldest error of the thread's OpenSSL queue, or the system's for a
// failed system call; the queue is emptied.
std::string ErrorText(int SslError) {
    // Only the oldest error is reported; the rest of the queue is cleared so the next call starts
    // empty. ErrorText(0) with an empty queue gives "erro TLS 0".
    const unsigned long E = ERR_get_error();
    ERR_clear_error();
    if (E != 0) {
        char Buf[256];
        ERR_error_string_n(E, Buf, sizeof Buf);
        return Buf;
    }
    if (SslError == SSL_ERROR_SYSCALL && errno != 0) return std::strerror(errno);
    if (SslError == SSL_ERROR_SYSCALL || SslError == SSL_ERROR_ZERO_RETURN)
        return "conexao encerrada pelo servidor";
    return "erro TLS " + std::to_string(SslError);
}

// 16 bytes holds either an IPv4 or an IPv6 address.
bool IsAddress(const std::string& Host) {
    unsigned char Buf[16];
    return inet_pton(AF_INET, Host.c_str(), Buf) == 1 || inet_pton(AF_INET6, Host.c_str(), Buf) == 1;
}

// Two digits per byte, high nibble first; a 32-byte SHA-256 gives 64 characters, the form
// NormalizeFingerprint produces.
std::string HexOf(const unsigned char* Bytes, unsigned Count) {
    static const char* Digits = "0123456789abcdef";
    std::string Out;
    for (unsigned I = 0; I < Count; ++I) {
        Out += Digits[Bytes[I] >> 4];
        Out += Digits[Bytes[I] & 15];
    }
    return Out;
}

} // namespace

// Members are destroyed in reverse order, so Ssl is freed before the Ctx it was made from.
struct TTlsSession::TImpl {
    std::unique_ptr<SSL_CTX, TCtxFree> Ctx;
    std::unique_ptr<SSL, TSslFree> Ssl;
};

TTlsSession::TTlsSession(std::unique_ptr<TImpl> AImpl) : FImpl(std::move(AImpl)) {}

TTlsSession::~TTlsSession() = default;

std::unique_ptr<TTlsSession> TTlsSession::Start(int Fd, const std::string& ServerName,
                                                const std::string& Fingerprint, std::string& Err) {
    // Clears errors left by earlier calls on this thread so ErrorText reports this handshake's
    // own.
    ERR_clear_error();
    const std::string Pinned = NormalizeFingerprint(Fingerprint);
    // A fingerprint that was given but cannot be read is refused, rather than quietly falling back
    // to chain verification.
    if (!Fingerprint.empty() && Pinned.empty()) {
        Err = "impressao digital invalida (SHA-256: 64 digitos hexadecimais)";
        return nullptr;
    }
    auto Impl = std::make_unique<TImpl>();
    Impl->Ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!Impl->Ctx) {
        Err = ErrorText(0);
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(Impl->Ctx.get(), TLS1_2_VERSION);
    // A server that closes without the session's farewell has closed all the same.
    SSL_CTX_set_options(Impl->Ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // With partial writes, SSL_write may return after part of a large buffer, as send does; a
    // moving buffer lets a retry pass a different pointer to the same data.
    SSL_CTX_set_mode(Impl->Ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (Pinned.empty()) {
        // SSL_VERIFY_PEER makes the handshake fail when the chain does not reach a trusted root or
        // the name does not match.
        SSL_CTX_set_default_verify_paths(Impl->Ctx.get());
        SSL_CTX_set_verify(Impl->Ctx.get(), SSL_VERIFY_PEER, nullptr);
    } else {
        // The pinned certificate is checked below, whoever signed it.
        SSL_CTX_set_verify(Impl->Ctx.get(), SSL_VERIFY_NONE, nullptr);
    }
    Impl->Ssl.reset(SSL_new(Impl->Ctx.get()));
    if (!Impl->Ssl || SSL_set_fd(Impl->Ssl.get(), Fd) != 1) {
        Err = ErrorText(0);
        return nullptr;
    }
    SSL* S = Impl->Ssl.get();
    const bool Address = IsAddress(ServerName);
    // Server name indication carries host names only, so it is not sent for addresses.
    if (!Address) SSL_set_tlsext_host_name(S, ServerName.c_str());
    if (Pinned.empty()) {
        X509_VERIFY_PARAM* Param = SSL_get0_param(S);
        // The name check runs inside the handshake and is set only without a pin, since a pinned
        // certificate need not name the server.
        const int Named = Address ? X509_VERIFY_PARAM_set1_ip_asc(Param, ServerName.c_str())
                                  : X509_VERIFY_PARAM_set1_host(Param, ServerName.c_str(), 0);
        if (Named != 1) {
            Err = "nome de servidor invalido para TLS: " + ServerName;
            return nullptr;
        }
    }
    // Blocking handshake on Fd; if the socket's read time-out runs out, it surfaces as
    // SSL_ERROR_WANT_READ.
    const int R = SSL_connect(S);
    if (R != 1) {
        const int E = SSL_get_error(S, R);
        const long Verify = SSL_get_verify_result(S);
        // The verification result is checked first, so a rejected certificate is reported as such
        // and not as a generic handshake failure.
        if (Pinned.empty() && Verify != X509_V_OK) {
            ERR_clear_error();
            Err = std::string("certificado do servidor recusado: ") + X509_verify_cert_error_string(Verify);
        } else if (E == SSL_ERROR_WANT_READ || E == SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            Err = "o servidor nao completou a negociacao TLS (tempo esgotado)";
        } else {
            Err = "negociacao TLS falhou: " + ErrorText(E);
        }
        return nullptr;
    }
    if (!Pinned.empty()) {
        // get1 returns a reference that the caller must free, hence the owning pointer.
        std::unique_ptr<X509, TX509Free> Cert(SSL_get1_peer_certificate(S));
        unsigned char Md[EVP_MAX_MD_SIZE];
        unsigned Len = 0;
        if (!Cert || X509_digest(Cert.get(), EVP_sha256(), Md, &Len) != 1) {
            ERR_clear_error();
            Err = "o servidor nao apresentou certificado";
            return nullptr;
        }
        const std::string Got = HexOf(Md, Len);
        // Both sides are lower-case hex without separators, so the case and separators of the
        // given text make no difference.
        if (Got != Pinned) {
            Err = "certificado do servidor recusado: a impressao digital SHA-256 e " + Got +
                  ", nao a informada";
            return nullptr;
        }
    }
    return std::unique_ptr<TTlsSession>(new TTlsSession(std::move(Impl)));
}

// errno and the error queue are cleared first, so that SSL_ERROR_SYSCALL with both still empty can
// be read as the peer closing without the session's farewell. Count is capped at INT_MAX because
// SSL_read takes an int.
long TTlsSession::Read(void* Buf, size_t Count, bool* TimedOut, std::string* Err) {
    if (TimedOut) *TimedOut = false;
    ERR_clear_error();
    errno = 0;
    const int N = SSL_read(FImpl->Ssl.get(), Buf, static_cast<int>(Count > INT_MAX ? INT_MAX : Count));
    if (N > 0) return N;
    const int E = SSL_get_error(FImpl->Ssl.get(), N);
    if (E == SSL_ERROR_ZERO_RETURN || (E == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_error() == 0)) {
        ERR_clear_error();
        return 0; // closed, with or without the session's own farewell
    }
    // On the blocking socket, WANT_READ or WANT_WRITE means the socket's time-out ran out during
    // the read.
    if (E == SSL_ERROR_WANT_READ || E == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        if (TimedOut) *TimedOut = true;
        return -1;
    }
    const std::string Why = ErrorText(E);
    if (Err) *Err = Why;
    return -1;
}

// With partial writes enabled, a positive N can be less than Count. WANT_READ or WANT_WRITE keep
// the default text, since on the blocking socket they mean the time-out ran out.
long TTlsSession::Write(const void* Buf, size_t Count, std::string* Err) {
    ERR_clear_error();
    errno = 0;
    const int N = SSL_write(FImpl->Ssl.get(), Buf, static_cast<int>(Count > INT_MAX ? INT_MAX : Count));
    if (N > 0) return N;
    const int E = SSL_get_error(FImpl->Ssl.get(), N);
    std::string Why = "tempo esgotado";
    if (E == SSL_ERROR_WANT_READ || E == SSL_ERROR_WANT_WRITE)
        ERR_clear_error();
    else
        Why = ErrorText(E);
    if (Err) *Err = Why;
    return -1;
}
