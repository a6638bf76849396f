/*
 * For each key, the first caller runs its start and then, in a loop, whatever press other callers
 * left in the map meanwhile. Take counts places under the mutex, and a held ticket gives its place
 * back when destroyed.
 */
#include "server/upresses.h"

#include <utility>

bool TPressCoalescer::Run(const std::string& Key, std::function<void()> Start) {
    {
        std::lock_guard<std::mutex> L(FLock);
        auto [It, New] = FBusy.try_emplace(Key);
        if (!New) {
            It->second = std::move(Start);
            return false;
        }
    }
    for (;;) {
        try {
            Start();
        } catch (...) {
        }
        std::lock_guard<std::mutex> L(FLock);
        auto It = FBusy.find(Key);
        // An empty function means no press came during the start; erasing the key lets the next
        // press run at once.
        if (!It->second) {
            FBusy.erase(It);
            return true;
        }
        Start = std::move(It->second);
        It->second = nullptr;
    }
}

TRouteQuota::TTicket::~TTicket() {
    if (!FQuota) return;
    std::lock_guard<std::mutex> L(FQuota->FLock);
    --FQuota->FTaken;
}

TRouteQuota::TTicket TRouteQuota::Take() {
    std::lock_guard<std::mutex> L(FLock);
    if (FTaken >= FMax) return TTicket();
    ++FTaken;
    return TTicket(this);
}
