#include "support/tempdir.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Ports for tests come from below the system's range of ephemeral ports, so
// that the kernel never hands one to an outgoing connection, and each is
// reserved across every test program of the machine by a lock on a file of
// its own, held until the program ends: two test programs running at the same
// time never get the same port, and none is handed out twice.
namespace {

// The first port of the system's ephemeral range (32768 when unknown).
int EphemeralStart() {
    std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
    int first = 0, last = 0;
    if (f >> first >> last && first > 12000) return first;
    return 32768;
}

bool Reserve(int Port) {
    static const std::string dir = [] {
        std::string d = "/tmp/.ridizidaze-port-locks";
        mkdir(d.c_str(), 01777);
        chmod(d.c_str(), 01777);
        return d + "/";
    }();
    const std::string path = dir + std::to_string(Port);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true; // the descriptor stays open: the reservation lasts as long as the program
}

} // namespace

int FreeLoopbackPort(int Count) {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> dist(12000, EphemeralStart() - Count - 1);
    for (int attempt = 0; attempt < 500; ++attempt) {
        int base = dist(rng);
        bool all = true;
        for (int i = 0; i < Count && all; ++i)
            all = PortFree(base + i);
        if (!all) continue;
        // Reserved one by one; a port that another program holds ends the try
        // (the ports reserved so far stay unused, which does no harm).
        for (int i = 0; i < Count && all; ++i)
            all = Reserve(base + i);
        if (all) return base;
    }
    throw std::runtime_error("no free loopback port");
}
