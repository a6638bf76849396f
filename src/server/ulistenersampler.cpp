/*
 * Samples listener counts on a thread of its own. Each period the thread wakes, asks IsLive, and
 * when the station is on air calls Fetch and stores a successful answer stamped with wall-clock
 * time. The destructor requests a stop and wakes the thread before joining it.
 */
#include "server/ulistenersampler.h"

#include "history/uhistory.h"
#include "platform/uclock.h"

#include <chrono>

TListenerSampler::TListenerSampler(THistoryStore& Store, TIsLiveFn IsLive, TFetchFn Fetch, int PeriodMs)
    : FStore(Store), FIsLive(std::move(IsLive)), FFetch(std::move(Fetch)), FPeriodMs(PeriodMs),
      FThread([this](std::stop_token Stop) { Run(Stop); }) {}

TListenerSampler::~TListenerSampler() {
    FThread.request_stop();
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
}

void TListenerSampler::Run(std::stop_token Stop) {
    std::unique_lock<std::mutex> L(FLock);
    // The predicate never holds, so the wait returns only after a full period or on a stop
    // request, and the stop check ends the loop.
    while (!FWake.wait_for(L, Stop, std::chrono::milliseconds(FPeriodMs), [] { return false; }) &&
           !Stop.stop_requested()) {
        L.unlock();
        if (FIsLive()) {
            const TCount C = FFetch();
            if (C.Ok) FStore.ListenerSample(UnixMs(), C.Current, C.Peak);
        }
        L.lock();
    }
}
