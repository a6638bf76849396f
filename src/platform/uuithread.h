// The UI thread: the thread that runs the program's main loop (the GLib
// default main context on Linux, a Win32 message loop on Windows). Other
// threads hand work to it and may wait for it; timers tick on it.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

// Queues Fn to run on the UI thread and returns at once.
void QueueOnUiThread(std::function<void()> Fn);

// Runs the main loop on the calling thread, which is the UI thread from then
// on, until QuitUiLoop is called (from any thread).
void RunUiLoop();
void QuitUiLoop();
// Runs what is due on the main loop once: queued work, timers that are due.
// With MayBlock it first waits until something is due. True when something ran.
bool IterateUiLoop(bool MayBlock);

// A timer on the UI thread: Tick runs every IntervalMs (from the main loop)
// until it returns false or the timer is removed. Add and remove timers on the
// UI thread only; a tick may remove its own timer. Ids are never 0.
unsigned AddUiTimer(unsigned IntervalMs, std::function<bool()> Tick);
void RemoveUiTimer(unsigned Id);

// Runs work on the UI thread while the calling thread waits for it. Close()
// releases every caller whose work has not started yet (their work is then
// never run) and refuses new work until Open(); work that the UI thread has
// already started is waited for. This keeps a waiting thread from hanging when
// the main loop has ended, or is about to, before it got to the work.
class TUiThreadGate {
  public:
    TUiThreadGate() = default;
    ~TUiThreadGate();
    TUiThreadGate(const TUiThreadGate&) = delete;
    TUiThreadGate& operator=(const TUiThreadGate&) = delete;

    // Never call from the UI thread itself (it would wait for itself).
    // True when Fn ran; false when the gate was closed before it started.
    bool RunAndWait(std::function<void()> Fn);
    void Close();
    void Open();

    struct TCall;

  private:
    std::mutex FLock;
    bool FClosed = false;
    std::list<std::shared_ptr<TCall>> FPending;
};
