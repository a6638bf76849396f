#include "platform/uinstance.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// The holder's socket, in the folder it holds (readable only by its owner).
std::string ShowSocketPath(const std::string& Folder) {
    std::string P = Folder;
    if (!P.empty() && P.back() != '/') P += '/';
    return P + "ridizidaze-show.sock";
}

bool SocketAddress(const std::string& Path, sockaddr_un& A) {
    A = {};
    A.sun_family = AF_UNIX;
    if (Path.size() >= sizeof(A.sun_path)) return false; // too long a folder: no show requests
    std::memcpy(A.sun_path, Path.c_str(), Path.size() + 1);
    return true;
}
} // namespace

TSingleInstance::~TSingleInstance() {
    Release();
}

TSingleInstance::TResult TSingleInstance::Acquire(const std::string& Folder, std::string* Err) {
    Release();
    // The folder itself is locked, so nothing is created in it. Close-on-exec:
    // a helper process must not keep the lock alive after the program ends.
    int Fd = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Fd < 0) {
        if (Err) *Err = std::strerror(errno);
        return Failed;
    }
    int Rc;
    do {
        Rc = flock(Fd, LOCK_EX | LOCK_NB);
    } while (Rc != 0 && errno == EINTR);
    if (Rc != 0) {
        const int E = errno;
        close(Fd);
        if (E == EWOULDBLOCK) return Busy;
        if (Err) *Err = std::strerror(E);
        return Failed;
    }
    FHandle = Fd;
    FShowPath = ShowSocketPath(Folder);
    return Acquired;
}

bool TSingleInstance::WatchShowRequests(std::function<void()> OnShow) {
    if (FShowFd >= 0 || FHandle < 0) return false;
    sockaddr_un A;
    if (!SocketAddress(FShowPath, A)) return false;
    const int Fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (Fd < 0) return false;
    // The folder is held: a socket left there belongs to a copy that ended.
    unlink(FShowPath.c_str());
    const mode_t Old = umask(077);
    const bool Bound = bind(Fd, reinterpret_cast<const sockaddr*>(&A), sizeof(A)) == 0;
    umask(Old);
    if (!Bound || listen(Fd, 4) != 0) {
        close(Fd);
        return false;
    }
    FShowFd = Fd;
    FOnShow = std::move(OnShow);
    FShowWatch = g_unix_fd_add(
        Fd, G_IO_IN,
        +[](gint, GIOCondition, gpointer Self) -> gboolean {
            auto* I = static_cast<TSingleInstance*>(Self);
            if (I->TakeShowRequests() && I->FOnShow) I->FOnShow();
            return G_SOURCE_CONTINUE;
        },
        this);
    return true;
}

bool TSingleInstance::TakeShowRequests() {
    bool Asked = false;
    for (;;) {
        const int C = accept4(FShowFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (C < 0) break;
        Asked = true; // the connection is the request; nothing is read
        close(C);
    }
    return Asked;
}

bool TSingleInstance::AskToShow(const std::string& Folder) {
    sockaddr_un A;
    if (!SocketAddress(ShowSocketPath(Folder), A)) return false;
    const int Fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0) return false;
    const bool Ok = connect(Fd, reinterpret_cast<const sockaddr*>(&A), sizeof(A)) == 0;
    close(Fd);
    return Ok;
}

void TSingleInstance::Release() {
    if (FShowWatch) g_source_remove(FShowWatch);
    FShowWatch = 0;
    FOnShow = nullptr;
    if (FShowFd >= 0) {
        close(FShowFd);
        FShowFd = -1;
        unlink(FShowPath.c_str());
    }
    if (FHandle >= 0) {
        close(FHandle); // drops the lock
        FHandle = -1;
    }
}
