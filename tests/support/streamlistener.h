// A raw HTTP listener of a stream on a server under test: connects to a
// mount (retrying while the mount does not exist yet, when asked to), records
// every byte with the moment it arrived and the audio time received so far,
// on a thread of its own, until the server closes or Join().
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class TStreamListener {
  public:
    using TClock = std::chrono::steady_clock;
    // A short stretch of what the listener heard and when its last sample
    // arrived.
    struct TWindow {
        TClock::time_point Arrived;
        double Hz = 0;  // the dominant tone (0 for silence)
        double Rms = 0; // loudness, in 16-bit sample units
    };
    // WaitForMount: keep asking until the server serves the mount (up to 30 s).
    TStreamListener(int Port, const std::string& Mount, bool WaitForMount = false);
    ~TStreamListener() { Join(); }
    TStreamListener(const TStreamListener&) = delete;
    TStreamListener& operator=(const TStreamListener&) = delete;

    void Join();
    bool Ended() const { return FEnded.load(); }
    // While it runs: the Timeline points from index From on.
    std::vector<std::pair<double, double>> TimelineFrom(size_t From) const;
    // Join, true when the listener was still on the stream, on its first
    // connection: the server never dropped it.
    bool JoinStillConnected();
    // While it runs: waits until the stream has flowed for Seconds since its
    // first byte, so that the server's burst on connect is behind it and new
    // data arrives as the source sends it. False after TimeoutMs or when the
    // listener ended first.
    bool WaitFlowing(double Seconds, int TimeoutMs) const;

    // After Join: when the first AudioSec seconds of audio had all arrived
    // (none when they never did).
    std::optional<TClock::time_point> ArrivalOf(double AudioSec) const;
    // After Join, for a listener that kept its first connection: the stream
    // decoded (by FFmpeg) and cut into windows of WindowSec each, in order. Throws std::runtime_error when
    // the decoded length disagrees with the audio received, as the arrival times would then be wrong.
    std::vector<TWindow> Windows(double WindowSec) const;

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
    std::atomic<TClock::rep> FFlowingSince{0}; // FirstByte, once there is one
    std::jthread FThread;
};

// In a listener's Windows: seconds from At to the arrival of the first window
// that arrived after At and carries the Hz tone (within 15 Hz); none when no
// such window arrived.
std::optional<double> SecondsUntilHeard(const std::vector<TStreamListener::TWindow>& Windows,
                                        TStreamListener::TClock::time_point At, double Hz);
// The tone of the last window that had arrived by At (0 when none or silent).
double HeardBy(const std::vector<TStreamListener::TWindow>& Windows, TStreamListener::TClock::time_point At);
