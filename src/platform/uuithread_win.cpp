#include "platform/uuithread.h"

#include <windows.h>

#include <atomic>
#include <deque>
#include <map>

// The UI thread's loop is a Win32 message loop. Queued work and timers go
// through a message-only window of the UI thread, so they also run while a
// modal loop of the system (a file dialog, a tray menu) pumps the messages.
// Work queued before that window exists waits in the queue for it.

namespace {
constexpr UINT WM_RUN_QUEUED = WM_APP + 1;
constexpr UINT WM_QUIT_LOOP = WM_APP + 2;

std::mutex GLock;                         // guards the queue and GWindow
std::deque<std::function<void()>> GQueue; // work waiting for the UI thread
bool GWakePosted = false;                 // a WM_RUN_QUEUED is on its way
HWND GWindow = nullptr;                   // the UI thread's message-only window
std::atomic<bool> GQuit{false};

// Timers: touched on the UI thread only.
std::map<UINT_PTR, std::shared_ptr<std::function<bool()>>> GTimers;
UINT_PTR GNextTimer = 1;

void PostWake() { // with GLock held
    if (GWindow && !GWakePosted && !GQueue.empty())
        GWakePosted = PostMessageW(GWindow, WM_RUN_QUEUED, 0, 0) != FALSE;
}

// Runs the work queued so far (not what it queues in turn: that gets a
// message of its own, so timers and input keep their turn).
bool RunQueued() {
    std::deque<std::function<void()>> Batch;
    {
        std::lock_guard<std::mutex> L(GLock);
        GWakePosted = false;
        Batch.swap(GQueue);
    }
    for (auto& Fn : Batch) {
        try {
            Fn();
        } catch (...) {
        }
    }
    return !Batch.empty();
}

void RunTimer(UINT_PTR Id) {
    const auto It = GTimers.find(Id);
    if (It == GTimers.end()) return;
    const auto Tick = It->second; // kept alive while it runs, even if it removes itself
    bool Again = true;
    try {
        Again = (*Tick)();
    } catch (...) {
    }
    if (!Again) RemoveUiTimer(static_cast<unsigned>(Id));
}

LRESULT CALLBACK WindowProc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L) {
    switch (Msg) {
    case WM_RUN_QUEUED:
        RunQueued();
        return 0;
    case WM_TIMER:
        RunTimer(W);
        return 0;
    case WM_QUIT_LOOP:
        GQuit = true;
        return 0;
    default:
        return DefWindowProcW(Wnd, Msg, W, L);
    }
}

// The message-only window, made by the first UI-thread call that needs it.
HWND UiWindow() {
    std::lock_guard<std::mutex> L(GLock);
    if (GWindow) return GWindow;
    WNDCLASSEXW C{};
    C.cbSize = sizeof C;
    C.lpfnWndProc = WindowProc;
    C.hInstance = GetModuleHandleW(nullptr);
    C.lpszClassName = L"RidizIdazeUiThread";
    RegisterClassExW(&C);
    GWindow =
        CreateWindowExW(0, C.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, C.hInstance, nullptr);
    PostWake();
    return GWindow;
}

bool DispatchOne(bool MayBlock) {
    MSG M;
    if (MayBlock) {
        if (GetMessageW(&M, nullptr, 0, 0) <= 0) return false;
    } else if (!PeekMessageW(&M, nullptr, 0, 0, PM_REMOVE)) {
        return false;
    }
    TranslateMessage(&M);
    DispatchMessageW(&M);
    return true;
}
} // namespace

void QueueOnUiThread(std::function<void()> Fn) {
    std::lock_guard<std::mutex> L(GLock);
    GQueue.push_back(std::move(Fn));
    PostWake();
}

void RunUiLoop() {
    UiWindow();
    GQuit = false;
    while (!GQuit)
        DispatchOne(true);
}

void QuitUiLoop() {
    GQuit = true;
    std::lock_guard<std::mutex> L(GLock);
    if (GWindow) PostMessageW(GWindow, WM_QUIT_LOOP, 0, 0); // wakes a waiting loop
}

bool IterateUiLoop(bool MayBlock) {
    UiWindow();
    bool Ran = RunQueued();
    while (DispatchOne(MayBlock && !Ran))
        Ran = true;
    return Ran;
}

unsigned AddUiTimer(unsigned IntervalMs, std::function<bool()> Tick) {
    const HWND Wnd = UiWindow();
    const UINT_PTR Id = GNextTimer++;
    GTimers[Id] = std::make_shared<std::function<bool()>>(std::move(Tick));
    SetTimer(Wnd, Id, IntervalMs, nullptr);
    return static_cast<unsigned>(Id);
}

void RemoveUiTimer(unsigned Id) {
    if (!Id || !GTimers.erase(Id)) return;
    KillTimer(UiWindow(), Id);
}
