// The parts of usocket.h that are the same on every system: ownership moves
// with the object, and the destructor closes.
#include "platform/usocket.h"

#include "platform/utls.h"

#include <utility>

TTcpClient::TTcpClient() = default;

TTcpClient::TTcpClient(int Fd) : FFd(Fd) {}

TTcpClient::~TTcpClient() {
    Close();
}

// Other is left with -1, the value StartTls treats as a closed socket, and with no session, so
// only this object closes the descriptor.
TTcpClient::TTcpClient(TTcpClient&& Other) noexcept
    : FFd(std::exchange(Other.FFd, -1)), FTls(std::move(Other.FTls)) {}

TTcpClient& TTcpClient::operator=(TTcpClient&& Other) noexcept {
    // Without this check a self-move would close the descriptor and then take the same closed
    // number back.
    if (this != &Other) {
        Close();
        FFd = std::exchange(Other.FFd, -1);
        FTls = std::move(Other.FTls);
    }
    return *this;
}

bool TTcpClient::StartTls(const std::string& ServerName, const std::string& Fingerprint, int TimeoutMs,
                          std::string* Err) {
    // A closed socket, or one that already has a session, is refused; Err is filled only when
    // given.
    if (FFd < 0 || FTls) {
        if (Err) *Err = FFd < 0 ? "socket fechado" : "a conexao ja e segura";
        return false;
    }
    // The timeouts are set before the session starts on FFd.
    SetReadTimeout(TimeoutMs);
    SetWriteTimeout(TimeoutMs);
    std::string Why;
    FTls = TTlsSession::Start(FFd, ServerName, Fingerprint, Why);
    if (!FTls && Err) *Err = Why;
    return FTls != nullptr;
}

TTcpListener::~TTcpListener() {
    Close();
}

TTcpListener::TTcpListener(TTcpListener&& Other) noexcept : FFd(std::exchange(Other.FFd, -1)) {}

// Same self-move guard as the client's assignment.
TTcpListener& TTcpListener::operator=(TTcpListener&& Other) noexcept {
    if (this != &Other) {
        Close();
        FFd = std::exchange(Other.FFd, -1);
    }
    return *this;
}
