#include "platform/uuithread.h"

#include <glib.h>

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

} // namespace

void QueueOnUiThread(std::function<void()> Fn) {
    AttachIdle(RunQueued, new std::function<void()>(std::move(Fn)), FreeQueued);
}

namespace {
GMainLoop* MainLoop() {
    static GMainLoop* Loop = g_main_loop_new(nullptr, FALSE);
    return Loop;
}

gboolean RunTick(gpointer Data) {
    try {
        return (*static_cast<std::function<bool()>*>(Data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    } catch (...) {
        return G_SOURCE_CONTINUE;
    }
}

void FreeTick(gpointer Data) {
    delete static_cast<std::function<bool()>*>(Data);
}
} // namespace

void RunUiLoop() {
    g_main_loop_run(MainLoop());
}

void QuitUiLoop() {
    g_main_loop_quit(MainLoop());
}

bool IterateUiLoop(bool MayBlock) {
    return g_main_context_iteration(nullptr, MayBlock ? TRUE : FALSE) != FALSE;
}

unsigned AddUiTimer(unsigned IntervalMs, std::function<bool()> Tick) {
    return g_timeout_add_full(G_PRIORITY_DEFAULT, IntervalMs, RunTick,
                              new std::function<bool()>(std::move(Tick)), FreeTick);
}

void RemoveUiTimer(unsigned Id) {
    if (Id) g_source_remove(Id);
}
