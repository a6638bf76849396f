// TLS client sessions on Windows: not built yet (the Windows build has no
// TLS library of its own here; Schannel is the way). A TLS connection is
// refused with a clear reason, so a profile with TLS fails its start and
// its server test instead of sending in the clear.
#include "platform/utls.h"

struct TTlsSession::TImpl {};

TTlsSession::TTlsSession(std::unique_ptr<TImpl> AImpl) : FImpl(std::move(AImpl)) {}

TTlsSession::~TTlsSession() = default;

std::unique_ptr<TTlsSession> TTlsSession::Start(int, const std::string&, const std::string&, std::string& Err) {
    Err = "conexao segura (TLS) ainda nao disponivel na versao para Windows";
    return nullptr;
}

long TTlsSession::Read(void*, size_t, bool* TimedOut, std::string* Err) {
    if (TimedOut) *TimedOut = false;
    if (Err) *Err = "TLS indisponivel";
    return -1;
}

long TTlsSession::Write(const void*, size_t, std::string* Err) {
    if (Err) *Err = "TLS indisponivel";
    return -1;
}
