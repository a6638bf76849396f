// Test helpers around the streaming engine: what it reports through its
// events, and the FFmpeg processes it leaves behind.
#pragma once

#include "engine/ustreamer.h"
#include "support/program.h" // WaitUntil

#include <mutex>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// Records the engine's OnLog and OnStatus events. Must outlive the engine (or
// the engine's handlers must be cleared first).
struct TEngineRecorder {
    std::mutex Lock;
    std::vector<std::string> UiLog;
    std::vector<std::pair<TStreamStatus, std::string>> Statuses;

    void Attach(TStreamEngine& E);
    void Clear();
    bool Logged(const std::string& Text);
    // Some status S whose detail starts with DetailStart was raised.
    bool HadStatus(TStreamStatus S, const std::string& DetailStart);
    std::pair<TStreamStatus, std::string> LastStatus();
    // Every log line and status detail, one a line.
    std::string AllText();
};

// FFmpeg processes that are children of this test program (zombies included).
std::vector<pid_t> ChildFFmpegs();
