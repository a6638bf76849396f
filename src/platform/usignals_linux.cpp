#include "platform/usignals.h"

#include <csignal>
#include <glib-unix.h>
#include <glib.h>
#include <mutex>

namespace {
std::mutex GQuitLock;
std::function<void()> GOnQuit;
guint GSources[2] = {0, 0};

gboolean OnSignal(gpointer) {
    std::function<void()> F;
    {
        std::lock_guard<std::mutex> L(GQuitLock);
        F = GOnQuit;
    }
    try {
        if (F) F();
    } catch (...) {
    }
    return G_SOURCE_CONTINUE;
}
} // namespace

void InstallQuitHandler(std::function<void()> OnQuit) {
    std::lock_guard<std::mutex> L(GQuitLock);
    GOnQuit = std::move(OnQuit);
    if (GOnQuit && GSources[0] == 0) {
        GSources[0] = g_unix_signal_add(SIGINT, OnSignal, nullptr);
        GSources[1] = g_unix_signal_add(SIGTERM, OnSignal, nullptr);
    } else if (!GOnQuit && GSources[0] != 0) {
        g_source_remove(GSources[0]);
        g_source_remove(GSources[1]);
        GSources[0] = GSources[1] = 0;
    }
}

void IgnoreBrokenPipes() {
    std::signal(SIGPIPE, SIG_IGN);
}
