// Test helper: the UI thread's main loop (the default GLib main context) run
// on a thread of the test while the object lives.
#pragma once

#include <glib.h>
#include <thread>

class TUiLoop {
  public:
    TUiLoop();
    ~TUiLoop();
    TUiLoop(const TUiLoop&) = delete;
    TUiLoop& operator=(const TUiLoop&) = delete;
    std::thread::id Id() const { return FId; }

  private:
    GMainLoop* FLoop;
    std::thread FThread;
    std::thread::id FId;
};
