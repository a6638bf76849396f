// Helpers shared by the engine's on-air tests.
#pragma once

#include "engine/ustreamer.h"
#include "support/tempdir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// FFmpeg processes that are children of this test program (zombies included).
inline std::vector<pid_t> ChildFFmpegs() {
    std::vector<pid_t> Out;
    DIR* D = opendir("/proc");
    if (!D) return Out;
    while (dirent* E = readdir(D)) {
        const pid_t Pid = static_cast<pid_t>(std::atoi(E->d_name));
        if (Pid <= 0) continue;
        const std::string Stat = ReadFileText("/proc/" + std::string(E->d_name) + "/stat");
        const size_t Open = Stat.find('('), Close = Stat.rfind(')');
        if (Open == std::string::npos || Close == std::string::npos) continue;
        const std::string Comm = Stat.substr(Open + 1, Close - Open - 1);
        char State = 0;
        int PPid = 0;
        if (std::sscanf(Stat.c_str() + Close + 1, " %c %d", &State, &PPid) != 2) continue;
        if (PPid == getpid() && Comm == "ffmpeg") Out.push_back(Pid);
    }
    closedir(D);
    return Out;
}

template <typename F> bool WaitUntil(int TimeoutMs, F Cond) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (std::chrono::steady_clock::now() < End) {
        if (Cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Cond();
}

struct TRecorder {
    std::mutex Lock;
    std::vector<std::string> UiLog;
    std::vector<std::pair<TStreamStatus, std::string>> Statuses;

    void Attach(TStreamEngine& E) {
        E.OnLog = [this](TStreamEngine*, const std::string& M) {
            std::lock_guard<std::mutex> L(Lock);
            UiLog.push_back(M);
        };
        E.OnStatus = [this](TStreamEngine*, TStreamStatus S, const std::string& D) {
            std::lock_guard<std::mutex> L(Lock);
            Statuses.emplace_back(S, D);
        };
    }
    bool Logged(const std::string& Text) {
        std::lock_guard<std::mutex> L(Lock);
        return std::find(UiLog.begin(), UiLog.end(), Text) != UiLog.end();
    }
    bool HadStatus(TStreamStatus S, const std::string& DetailStart) {
        std::lock_guard<std::mutex> L(Lock);
        for (const auto& [St, D] : Statuses)
            if (St == S && D.rfind(DetailStart, 0) == 0) return true;
        return false;
    }
    std::pair<TStreamStatus, std::string> LastStatus() {
        std::lock_guard<std::mutex> L(Lock);
        return Statuses.empty() ? std::make_pair(ssIdle, std::string()) : Statuses.back();
    }
    std::string AllText() {
        std::lock_guard<std::mutex> L(Lock);
        std::string S;
        for (const auto& M : UiLog)
            S += M + "\n";
        for (const auto& [St, D] : Statuses)
            S += D + "\n";
        return S;
    }
};
