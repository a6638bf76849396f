// A full disk for the test's own writes: while a TFileSizeLimit lives, no
// file of this process may grow beyond Bytes (RLIMIT_FSIZE, which binds root
// as well); a write past it fails with EFBIG instead of raising SIGXFSZ.
#pragma once

#include <csignal>
#include <sys/resource.h>

class TFileSizeLimit {
  public:
    explicit TFileSizeLimit(rlim_t Bytes) {
        FOldHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &FOld);
        rlimit L = FOld;
        L.rlim_cur = Bytes;
        FSet = setrlimit(RLIMIT_FSIZE, &L) == 0;
    }
    ~TFileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &FOld);
        std::signal(SIGXFSZ, FOldHandler);
    }
    TFileSizeLimit(const TFileSizeLimit&) = delete;
    TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;
    bool Set() const { return FSet; }

  private:
    rlimit FOld{};
    void (*FOldHandler)(int) = SIG_DFL;
    bool FSet = false;
};
