#include "platform/uquitrequest.h"

#include "platform/uuithread.h"

#include <mutex>

namespace {
std::mutex GQuitLock; // the handlers, while they are replaced or run
std::function<void()> GOnQuit, GOnAsked;

void RunQuit() {
    std::function<void()> F;
    {
        std::lock_guard<std::mutex> L(GQuitLock);
        F = GOnQuit;
    }
    try {
        if (F) F();
    } catch (...) {
    }
}
} // namespace

void SetQuitHandlers(std::function<void()> OnQuit, std::function<void()> OnQuitAsked) {
    std::lock_guard<std::mutex> L(GQuitLock);
    const bool Install = static_cast<bool>(OnQuit);
    GOnQuit = std::move(OnQuit);
    GOnAsked = Install ? std::move(OnQuitAsked) : nullptr;
}

bool QuitRequested(std::function<void()> Done) {
    {
        // Held while it runs: SetQuitHandlers waits for it, so what it
        // refers to is still there.
        std::lock_guard<std::mutex> L(GQuitLock);
        if (!GOnQuit) return false;
        try {
            if (GOnAsked) GOnAsked();
        } catch (...) {
        }
    }
    QueueOnUiThread([Done = std::move(Done)] {
        RunQuit();
        if (Done) Done();
    });
    return true;
}
