// Requests from the system to end the program (interrupt, terminate), turned
// into a call on the UI thread, and the process-wide signal settings.
#pragma once

#include <functional>

// OnQuit runs on the UI thread (from the main loop) each time the program is
// asked to end. Replaces an earlier handler; an empty function removes it.
void InstallQuitHandler(std::function<void()> OnQuit);

// Writing to a closed socket or pipe reports an error instead of ending the program.
void IgnoreBrokenPipes();
