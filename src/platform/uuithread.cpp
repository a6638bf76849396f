#include "platform/uuithread.h"

#include <glib.h>

struct TUiThreadGate::TCall {
    enum TState { Queued, Running, Done, Cancelled };
    std::mutex M;
    std::condition_variable Cv;
    TState State = Queued;
    std::function<void()> Fn;
};

namespace {
// Work handed from a thread to the UI thread passes through this lock, held
// while the source is made and attached and taken again before the work runs:
// what the queuing thread prepared (the source included) is then visibly
// complete when the UI thread takes it, also to the thread checker, which does
// not see GLib's own locks. GLib calls the source's functions without its own
// lock held, so the two locks never wait for each other.
std::mutex GHandOff;

struct THandOff {
    GSourceFunc Func;
    gpointer Data;
    GDestroyNotify Free;
};

THandOff* TakeHandOff(gpointer P) {
    std::lock_guard<std::mutex> L(GHandOff);
    return static_cast<THandOff*>(P);
}

gboolean RunHandOff(gpointer P) {
    THandOff* H = TakeHandOff(P);
    return H->Func(H->Data);
}

void FreeHandOff(gpointer P) {
    THandOff* H = TakeHandOff(P);
    if (H->Free) H->Free(H->Data);
    delete H;
}

// An idle source on the default main context. It is always queued, never run
// inline, so the work runs on the thread of the main loop even when the loop
// is not running at the moment (it then waits for the loop).
void AttachIdle(GSourceFunc Func, gpointer Data, GDestroyNotify Free) {
    std::lock_guard<std::mutex> L(GHandOff);
    GSource* S = g_idle_source_new();
    g_source_set_priority(S, G_PRIORITY_DEFAULT);
    g_source_set_callback(S, RunHandOff, new THandOff{Func, Data, Free}, FreeHandOff);
    g_source_attach(S, nullptr);
    g_source_unref(S);
}

gboolean RunQueued(gpointer Data) {
    try {
        (*static_cast<std::function<void()>*>(Data))();
    } catch (...) {
    }
    return G_SOURCE_REMOVE;
}

void FreeQueued(gpointer Data) {
    delete static_cast<std::function<void()>*>(Data);
}

using TCallPtr = std::shared_ptr<TUiThreadGate::TCall>;

gboolean RunCall(gpointer Data) {
    TUiThreadGate::TCall& C = **static_cast<TCallPtr*>(Data);
    {
        std::lock_guard<std::mutex> L(C.M);
        if (C.State != TUiThreadGate::TCall::Queued) return G_SOURCE_REMOVE;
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
    return G_SOURCE_REMOVE;
}

void FreeCall(gpointer Data) {
    delete static_cast<TCallPtr*>(Data);
}
} // namespace

void QueueOnUiThread(std::function<void()> Fn) {
    AttachIdle(RunQueued, new std::function<void()>(std::move(Fn)), FreeQueued);
}

TUiThreadGate::~TUiThreadGate() {
    Close();
}

bool TUiThreadGate::RunAndWait(std::function<void()> Fn) {
    auto C = std::make_shared<TCall>();
    C->Fn = std::move(Fn);
    {
        std::lock_guard<std::mutex> L(FLock);
        if (FClosed) return false;
        FPending.push_back(C);
    }
    AttachIdle(RunCall, new TCallPtr(C), FreeCall);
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
