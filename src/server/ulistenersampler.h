// The listener history's samples: every 30 s while the station is on air, the
// server's listener count (and peak) goes into the history store. Its own
// thread asks the server, so nobody else waits for the answer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

class THistoryStore;

class TListenerSampler {
  public:
    struct TCount {
        bool Ok = false;
        int32_t Current = 0, Peak = 0;
    };
    using TIsLiveFn = std::function<bool()>;
    using TFetchFn = std::function<TCount()>;
    static constexpr int DefaultPeriodMs = 30000;

    // IsLive tells whether the station is on air; Fetch asks the server for
    // its counts (a failed answer gives no sample).
    TListenerSampler(THistoryStore& Store, TIsLiveFn IsLive, TFetchFn Fetch, int PeriodMs = DefaultPeriodMs);
    ~TListenerSampler();
    TListenerSampler(const TListenerSampler&) = delete;
    TListenerSampler& operator=(const TListenerSampler&) = delete;

  private:
    void Run(std::stop_token Stop);

    THistoryStore& FStore;
    TIsLiveFn FIsLive;
    TFetchFn FFetch;
    int FPeriodMs;
    std::mutex FLock;
    std::condition_variable_any FWake;
    std::jthread FThread; // last
};
