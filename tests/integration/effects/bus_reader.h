// A stand-in for the encoder's end of the effects bus: connects to the
// feeder and reads what it sends, as FFmpeg's input does (everything that
// arrives), or holds back (an encoder that does not read yet).
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class TBusReader {
  public:
    explicit TBusReader(int Port, bool Reading = true) : FReading(Reading) {
        FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_port = htons(static_cast<uint16_t>(Port));
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (FFd < 0 || connect(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0)
            throw std::runtime_error("cannot connect to the bus on port " + std::to_string(Port));
        FStart = std::chrono::steady_clock::now();
        FThread = std::jthread([this](std::stop_token Stop) { Run(Stop); });
    }
    ~TBusReader() { Close(); }
    TBusReader(const TBusReader&) = delete;
    TBusReader& operator=(const TBusReader&) = delete;

    void SetReading(bool R) { FReading = R; }
    // Closes the connection (the feeder sees the encoder leave).
    void Close() {
        FThread.request_stop();
        if (FThread.joinable()) FThread.join();
        if (FFd >= 0) close(FFd);
        FFd = -1;
    }
    double SecondsSinceConnect() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count();
    }
    size_t Received() const {
        std::lock_guard<std::mutex> L(FLock);
        return FData.size();
    }
    // Bytes waiting unread in this end's socket.
    int Unread() const {
        int N = 0;
        ioctl(FFd, FIONREAD, &N);
        return N;
    }
    std::string Data() const {
        std::lock_guard<std::mutex> L(FLock);
        return FData;
    }
    // The left channel of the stereo 16-bit samples received from byte From on.
    std::vector<int16_t> Left(size_t From = 0) const {
        const std::string D = Data();
        std::vector<int16_t> Out;
        for (size_t I = From - From % 4; I + 4 <= D.size(); I += 4) {
            int16_t S;
            std::memcpy(&S, D.data() + I, 2);
            Out.push_back(S);
        }
        return Out;
    }

  private:
    void Run(std::stop_token Stop) {
        char Buf[65536];
        while (!Stop.stop_requested()) {
            if (!FReading) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pollfd P{FFd, POLLIN, 0};
            if (poll(&P, 1, 20) <= 0) continue;
            const ssize_t N = recv(FFd, Buf, sizeof Buf, MSG_DONTWAIT);
            if (N == 0) break;
            if (N < 0) continue;
            std::lock_guard<std::mutex> L(FLock);
            FData.append(Buf, static_cast<size_t>(N));
        }
    }

    int FFd = -1;
    std::atomic<bool> FReading;
    std::chrono::steady_clock::time_point FStart;
    mutable std::mutex FLock;
    std::string FData;
    std::jthread FThread;
};
