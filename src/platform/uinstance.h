// Single running copy per data folder: an exclusive lock held on the folder
// itself for the life of the program, so that a second copy on the same
// folder finds out at once and creates nothing there, while stations with
// folders of their own run side by side. The lock goes away with the process,
// also when it crashes or is killed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class TSingleInstance {
  public:
    TSingleInstance() = default;
    ~TSingleInstance();
    TSingleInstance(const TSingleInstance&) = delete;
    TSingleInstance& operator=(const TSingleInstance&) = delete;

    enum TResult { Acquired, Busy, Failed };
    // Acquired: this copy now holds the folder. Busy: another copy holds it.
    // Failed: the folder cannot be opened or locked (Err says why).
    TResult Acquire(const std::string& Folder, std::string* Err = nullptr);
    void Release();
    bool Held() const { return FHandle >= 0; }

    // A second copy asks the holder to show its window: the holder listens
    // on a socket in the folder it holds and calls OnShow on the UI thread's
    // main loop for each request (false when it cannot listen). AskToShow is
    // the second copy's side; false when no holder listens.
    bool WatchShowRequests(std::function<void()> OnShow);
    static bool AskToShow(const std::string& Folder);

  private:
    bool TakeShowRequests();

    intptr_t FHandle = -1; // the lock: a descriptor, or a handle where the system gives handles
    int FShowFd = -1;
    unsigned FShowWatch = 0;
    std::function<void()> FOnShow;
    std::string FShowPath;
};
