// The parts of usocket.h that are the same on every system: ownership moves
// with the object, and the destructor closes.
#include "platform/usocket.h"

#include <utility>

TTcpClient::~TTcpClient() {
    Close();
}

TTcpClient::TTcpClient(TTcpClient&& Other) noexcept : FFd(std::exchange(Other.FFd, -1)) {}

TTcpClient& TTcpClient::operator=(TTcpClient&& Other) noexcept {
    if (this != &Other) {
        Close();
        FFd = std::exchange(Other.FFd, -1);
    }
    return *this;
}

TTcpListener::~TTcpListener() {
    Close();
}

TTcpListener::TTcpListener(TTcpListener&& Other) noexcept : FFd(std::exchange(Other.FFd, -1)) {}

TTcpListener& TTcpListener::operator=(TTcpListener&& Other) noexcept {
    if (this != &Other) {
        Close();
        FFd = std::exchange(Other.FFd, -1);
    }
    return *this;
}
