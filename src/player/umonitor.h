// The local monitor: the studio hears what the automation player plays. One
// FFplay (or, without it, FFmpeg) child process decodes a file and plays it
// on the default sound output; the monitor only looks at whether it still
// runs. Every monitor process is an audio helper that dies with the program.
#pragma once

#include "platform/uprocess.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class TStreamConfig;

class TLocalMonitor {
  public:
    // How long a new monitor must keep running to count as playing.
    static constexpr int CConfirmMs = 120;

    explicit TLocalMonitor(const TStreamConfig& AConfig) : FConfig(AConfig) {}
    ~TLocalMonitor() { KillProcess(); }
    TLocalMonitor(const TLocalMonitor&) = delete;
    TLocalMonitor& operator=(const TLocalMonitor&) = delete;

    // The profile's FFmpeg path (trimmed) when that file exists, otherwise
    // "ffmpeg" in the program's folder (whether or not it exists).
    std::string FFmpegExe() const;
    // "ffplay" beside FFmpegExe, else in the program's folder; empty when
    // neither exists.
    std::string FFplayExe() const;

    // The program and arguments that play APath from ASeekSec at AVolume
    // percent; an empty program when neither tool is available.
    struct TCommand {
        std::string Exe;
        std::vector<std::string> Args;
    };
    TCommand BuildCommand(const std::string& APath, double ASeekSec, int32_t AVolume) const;

    // Stops any previous monitor, starts one for the file, waits CConfirmMs
    // and answers whether it still runs (PlayOk). False without a file, a
    // tool, or when the process ended at once (then nothing is left running).
    bool StartLocalPlay(const std::string& APath, double ASeekSec, int32_t AVolume);
    // Stops the monitor; PlayOk false, LocalPath empty.
    void KillProcess();

    // A monitor process exists and still runs.
    bool Running();
    // When a monitor process exists and has ended: releases it, clears PlayOk
    // and LocalPath, and returns true; WasOk receives PlayOk as it was.
    bool ReleaseIfEnded(bool* WasOk = nullptr);

    // The last start ran the tool but the process had ended at its
    // confirmation: the file does not play (cleared by the next start).
    bool EndedAtStart() const;
    bool PlayOk() const;
    void SetPlayOk(bool V);
    // The file the confirmed monitor plays.
    std::string LocalPath() const;
    // The monitor's process id, 0 when there is none.
    pid_t Pid() const;

  private:
    const TStreamConfig& FConfig;
    mutable std::mutex FLock; // guards every field below
    TChildProcess FProcess;
    bool FPlayOk = false;
    bool FEndedAtStart = false;
    std::string FLocalPath;
    uint64_t FGeneration = 0; // counts starts, so a confirmation knows its own process
};
