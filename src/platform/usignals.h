// Requests from the system to end the program (interrupt, terminate), turned
// into a call on the UI thread, and the process-wide signal settings.
#pragma once

#include <cstddef>
#include <functional>

// OnQuit runs on the UI thread (from the main loop) each time the program is
// asked to end. OnQuitAsked, when given, runs first and at once on a thread of
// the signal handling's own, whatever the UI thread is doing: it cuts short
// work that would keep the UI thread from getting to OnQuit (a start waiting
// for a server that never answers), so it must be quick and thread-safe.
// Replaces an earlier pair; an empty OnQuit removes both, and returns only
// once no OnQuitAsked is running any more.
void InstallQuitHandler(std::function<void()> OnQuit, std::function<void()> OnQuitAsked = nullptr);

// Writing to a closed socket or pipe reports an error instead of ending the program.
void IgnoreBrokenPipes();

// Raises the process's limit of open files to the most it may have (the soft
// limit up to the hard one), so that clients of the control server never use
// up the descriptors the station's own helpers and files need.
void RaiseOpenFileLimit();
// The process's limit of open files now (the soft limit; a large value when
// there is none).
size_t OpenFileLimit();
