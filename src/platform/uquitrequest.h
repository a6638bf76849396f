// The handlers that InstallQuitHandler (usignals.h) keeps, shared by each
// system's way of hearing that the program is asked to end.
#pragma once

#include <functional>

// Replaces the pair (an empty OnQuit removes both); returns once no "asked"
// step of the old pair is running any more.
void SetQuitHandlers(std::function<void()> OnQuit, std::function<void()> OnQuitAsked);
// The program is asked to end: runs the "asked" step at once on the calling
// thread and queues the quit to the UI thread. False (nothing run) when no
// handler is installed. Done, when given, runs on the UI thread after the quit.
bool QuitRequested(std::function<void()> Done = nullptr);
