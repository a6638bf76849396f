// Presses and waiting routes kept from crowding out the status documents.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// Presses of one pad or slot (one key) that come while a start of that key is
// under way fold into one: the latest press waits and is started when the
// running start is done, the ones before it are dropped. So a burst of presses
// starts at most two players, never a queue of them.
class TPressCoalescer {
  public:
    // Runs Start at once and returns true, or, while a start of Key is under
    // way, leaves Start as the one to run next (replacing a press that waited)
    // and returns false without waiting. Start must own what it uses: it may
    // run on another request's thread.
    bool Run(const std::string& Key, std::function<void()> Start);

  private:
    std::mutex FLock;
    std::map<std::string, std::function<void()>> FBusy; // key -> the press waiting (or empty)
};

// At most Max requests of one kind at once (requests that wait: for a free
// source slot, for a dialog); the ones beyond are turned away.
class TRouteQuota {
  public:
    explicit TRouteQuota(size_t Max) : FMax(Max) {}

    // Holds one place while it lives; Held() is false when there was none.
    class TTicket {
      public:
        TTicket() = default;
        explicit TTicket(TRouteQuota* Q) : FQuota(Q) {}
        TTicket(TTicket&& O) noexcept : FQuota(O.FQuota) { O.FQuota = nullptr; }
        TTicket& operator=(TTicket&&) = delete;
        TTicket(const TTicket&) = delete;
        ~TTicket();
        bool Held() const { return FQuota != nullptr; }

      private:
        TRouteQuota* FQuota = nullptr;
    };

    TTicket Take();

  private:
    std::mutex FLock;
    size_t FMax;
    size_t FTaken = 0;
};
