// Console control events (Ctrl+C, Ctrl+Break, the console window closed, the
// session ending): the system runs the handler on a thread of its own, which
// runs the quick "asked" step at once and queues the quit to the UI thread.
// For the events after which the system ends the process anyway (close,
// log-off, shut-down) the handler waits a little for the quit, so the program
// goes off air and ends its helpers first.
#include "platform/uquitrequest.h"
#include "platform/usignals.h"

#include <windows.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

namespace {
// How long the handler of an ending session waits for the quit (the system
// allows about five seconds).
constexpr auto CEndingWait = std::chrono::milliseconds(4500);

std::mutex GInstallLock; // InstallQuitHandler's callers, one at a time
bool GInstalled = false;

BOOL WINAPI OnControl(DWORD Event) {
    const bool Ending =
        Event == CTRL_CLOSE_EVENT || Event == CTRL_LOGOFF_EVENT || Event == CTRL_SHUTDOWN_EVENT;
    if (!Ending) return QuitRequested() ? TRUE : FALSE;
    auto Done = std::make_shared<std::promise<void>>();
    if (!QuitRequested([Done] { Done->set_value(); })) return FALSE;
    Done->get_future().wait_for(CEndingWait);
    return TRUE;
}
} // namespace

void InstallQuitHandler(std::function<void()> OnQuit, std::function<void()> OnQuitAsked) {
    std::lock_guard<std::mutex> I(GInstallLock);
    const bool Install = static_cast<bool>(OnQuit);
    SetQuitHandlers(std::move(OnQuit), std::move(OnQuitAsked));
    if (Install != GInstalled) {
        SetConsoleCtrlHandler(OnControl, Install ? TRUE : FALSE);
        GInstalled = Install;
    }
}

void IgnoreBrokenPipes() {
    // Windows raises no signal on a write to a closed pipe or socket: the
    // write fails with an error.
}
