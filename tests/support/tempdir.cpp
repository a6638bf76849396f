#include "support/tempdir.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

TTempDir::TTempDir() {
    char tmpl[] = "/tmp/ridizidaze-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    FPath = std::string(tmpl) + "/";
}

TTempDir::~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
}

std::string ReadFileText(const std::string& Path) {
    std::ifstream f(Path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteFileText(const std::string& Path, const std::string& Text) {
    std::ofstream f(Path, std::ios::binary | std::ios::trunc);
    f << Text;
}

namespace {
bool PortFree(int Port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(Port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}
} // namespace

int FreeLoopbackPort(int Count) {
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> dist(20000, 59000);
    for (int attempt = 0; attempt < 500; ++attempt) {
        int base = dist(rng);
        bool all = true;
        for (int i = 0; i < Count && all; ++i)
            all = PortFree(base + i);
        if (all) return base;
    }
    throw std::runtime_error("no free loopback port");
}
