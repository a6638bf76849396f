/*
 * Collects what a streaming engine reports and finds the FFmpeg processes this test process has
 * spawned. Attach installs handlers that append each log line and each status to the recorder's
 * vectors under one mutex. The query methods lock the same mutex, so tests can read the vectors
 * while engine threads are still reporting.
 */
#include "support/enginewatch.h"

#include "support/tempdir.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <unistd.h>

void TEngineRecorder::Attach(TStreamEngine& E) {
    // Each handler captures this, so the recorder must live as long as the engine can raise
    // events. Calling Attach again replaces the engine's handlers but keeps the entries already
    // recorded.
    E.OnLog = [this](TStreamEngine*, const std::string& M) {
        std::lock_guard<std::mutex> L(Lock);
        UiLog.push_back(M);
    };
    E.OnStatus = [this](TStreamEngine*, TStreamStatus S, const std::string& D) {
        std::lock_guard<std::mutex> L(Lock);
        Statuses.emplace_back(S, D);
    };
}

void TEngineRecorder::Clear() {
    std::lock_guard<std::mutex> L(Lock);
    UiLog.clear();
    Statuses.clear();
}

bool TEngineRecorder::Logged(const std::string& Text) {
    std::lock_guard<std::mutex> L(Lock);
    return std::find(UiLog.begin(), UiLog.end(), Text) != UiLog.end();
}

bool TEngineRecorder::HadStatus(TStreamStatus S, const std::string& DetailStart) {
    std::lock_guard<std::mutex> L(Lock);
    // rfind(DetailStart, 0) == 0 is a prefix test: the detail "timeout after 5 s" matches
    // DetailStart "timeout". An empty DetailStart matches any status of kind S.
    return std::any_of(Statuses.begin(), Statuses.end(),
                       [&](const auto& X) { return X.first == S && X.second.rfind(DetailStart, 0) == 0; });
}

std::pair<TStreamStatus, std::string> TEngineRecorder::LastStatus() {
    std::lock_guard<std::mutex> L(Lock);
    // With nothing recorded it reports ssIdle with an empty detail, so an ssIdle result does not
    // prove that a status was raised.
    return Statuses.empty() ? std::make_pair(ssIdle, std::string()) : Statuses.back();
}

// All log lines come first, then all status details, each followed by a newline. The status kinds
// are left out.
std::string TEngineRecorder::AllText() {
    std::lock_guard<std::mutex> L(Lock);
    std::string S;
    for (const auto& M : UiLog)
        S += M + "\n";
    for (const auto& X : Statuses)
        S += X.second + "\n";
    return S;
}

std::vector<pid_t> ChildFFmpegs() {
    std::vector<pid_t> Out;
    DIR* D = opendir("/proc");
    if (!D) return Out;
    while (dirent* E = readdir(D)) {
        // Only numeric entries of /proc are processes. atoi gives 0 for names like "self", and the
        // next check skips those.
        const pid_t Pid = static_cast<pid_t>(std::atoi(E->d_name));
        if (Pid <= 0) continue;
        const std::string Stat = ReadFileText("/proc/" + std::string(E->d_name) + "/stat");
        // The command name sits in parentheses and may itself contain ')' or spaces, so the state
        // and parent pid are read after the last ')'.
        const size_t Open = Stat.find('('), Close = Stat.rfind(')');
        if (Open == std::string::npos || Close == std::string::npos) continue;
        char State = 0;
        int PPid = 0;
        if (std::sscanf(Stat.c_str() + Close + 1, " %c %d", &State, &PPid) != 2) continue;
        // Only processes named exactly ffmpeg that are direct children of this process count;
        // grandchildren are not found.
        if (PPid == getpid() && Stat.substr(Open + 1, Close - Open - 1) == "ffmpeg") Out.push_back(Pid);
    }
    closedir(D);
    return Out;
}
