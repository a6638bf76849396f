#include "platform/uinstance.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
    return Acquired;
}

void TSingleInstance::Release() {
    if (FHandle >= 0) {
        close(FHandle); // drops the lock
        FHandle = -1;
    }
}
