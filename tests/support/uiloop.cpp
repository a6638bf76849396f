/*
 * Runs a GLib main loop on the default context in a worker thread, waits until it is running, then
 * quits and joins it on destruction.
 */
#include "support/uiloop.h"

#include "support/program.h"

TUiLoop::TUiLoop() : FLoop(g_main_loop_new(nullptr, FALSE)) {
    FThread = std::thread([this] {
        FId = std::this_thread::get_id();
        g_main_loop_run(FLoop);
    });
    WaitUntil([this] { return g_main_loop_is_running(FLoop) != FALSE; }, 5000);
}

TUiLoop::~TUiLoop() {
    g_main_loop_quit(FLoop);
    FThread.join();
    g_main_loop_unref(FLoop);
}
