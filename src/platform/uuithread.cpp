/*
 * Runs a function on the UI thread and blocks the calling thread until it has run or been
 * cancelled. Each call is a shared TCall whose state goes from Queued to Running to Done, or from
 * Queued to Cancelled by Close. Its mutex and condition variable carry that state to the waiting
 * thread, while FPending, under FLock, lists the calls Close may still cancel.
 */
#include "platform/uuithread.h"

struct TUiThreadGate::TCall {
    enum TState { Queued, Running, Done, Cancelled };
    std::mutex M;
    std::condition_variable Cv;
    TState State = Queued;
    std::function<void()> Fn;
};

namespace {
void RunCall(TUiThreadGate::TCall& C) {
    {
        std::lock_guard<std::mutex> L(C.M);
        // A cancelled call is never run; claiming Running under the lock keeps Close from
        // cancelling work that has started.
        if (C.State != TUiThreadGate::TCall::Queued) return;
        C.State = TUiThreadGate::TCall::Running;
    }
    try {
        C.Fn();
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> L(C.M);
        C.State = TUiThreadGate::TCall::Done;
        C.Cv.notify_all();
    }
}
} // namespace

TUiThreadGate::~TUiThreadGate() {
    Close();
}

bool TUiThreadGate::RunAndWait(std::function<void()> Fn) {
    auto C = std::make_shared<TCall>();
    C->Fn = std::move(Fn);
    {
        std::lock_guard<std::mutex> L(FLock);
        if (FClosed) return false;
        // Listed before it is queued, so a Close in between still finds and releases it.
        FPending.push_back(C);
    }
    QueueOnUiThread([C] { RunCall(*C); });
    bool Ran;
    {
        std::unique_lock<std::mutex> L(C->M);
        C->Cv.wait(L, [&] { return C->State == TCall::Done || C->State == TCall::Cancelled; });
        Ran = C->State == TCall::Done;
    }
    std::lock_guard<std::mutex> L(FLock);
    FPending.remove(C);
    return Ran;
}

void TUiThreadGate::Close() {
    std::lock_guard<std::mutex> L(FLock);
    FClosed = true;
    for (auto& C : FPending) {
        std::lock_guard<std::mutex> CL(C->M);
        if (C->State == TCall::Queued) {
            C->State = TCall::Cancelled;
            C->Fn = nullptr;
            C->Cv.notify_all();
        }
    }
}

void TUiThreadGate::Open() {
    std::lock_guard<std::mutex> L(FLock);
    FClosed = false;
}
