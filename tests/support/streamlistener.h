// A raw HTTP listener of a stream on a server under test: connects to a
// mount (retrying while the mount does not exist yet, when asked to), records
// every byte with the moment it arrived and the audio time received so far,
// on a thread of its own, until the server closes or Join().
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class TStreamListener {
  public:
    using TClock = std::chrono::steady_clock;
    // WaitForMount: keep asking until the server serves the mount (up to 30 s).
    TStreamListener(int Port, const std::string& Mount, bool WaitForMount = false);
    ~TStreamListener() { Join(); }
    TStreamListener(const TStreamListener&) = delete;
    TStreamListener& operator=(const TStreamListener&) = delete;

    void Join();
    bool Ended() const { return FEnded.load(); }
    // While it runs: the Timeline points from index From on.
    std::vector<std::pair<double, double>> TimelineFrom(size_t From) const;

    // After Join (or once Ended): what arrived.
    // (seconds since the first byte, seconds of audio received by then), one per read.
    std::vector<std::pair<double, double>> Timeline;
    std::string Bytes;
    int Connections = 0;          // connections that got the stream
    TClock::time_point FirstByte; // when the first byte of the stream arrived
    double MaxGapSec = 0;         // longest wait between two reads that brought data

  private:
    void Run(std::stop_token Stop, int Port, std::string Mount, bool WaitForMount);
    std::atomic<bool> FEnded{false};
    mutable std::mutex FLock; // Timeline, while the thread adds to it
    std::jthread FThread;
};
