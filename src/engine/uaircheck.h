// The aircheck: exactly the bytes an output sends to its server, also written
// to files, one per stretch of the clock (an hour by default):
// FOLDER/YYYY-MM-DD/HH.mp3 (HH-MM.mp3 for stretches under an hour, .aac for
// AAC), each written under a temporary name (".part") and renamed when it is
// closed. A file is cut between two audio frames, so each one plays on its
// own. A name that exists already (a reconnection or a restart within the same
// hour) is never overwritten: the new file gets a suffix ("HH-2.mp3"). Files
// older than the retention are deleted once an hour, never the one being
// written.
//
// Bytes are handed over on the output's thread and written on the recorder's
// own, so a slow disk never holds up the stream. A write error (a full disk)
// stops the recording with one log line and an alarm; the stream goes on.
#pragma once

#include "engine/uframes.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct TAircheckOptions {
    std::string Folder;
    std::string Extension = "mp3"; // "mp3" or "aac"
    int FileSec = 3600;
    int RetentionDays = 31;
};

class TAircheckRecorder {
  public:
    using TLogFn = std::function<void(const std::string& Msg)>;
    // Bytes handed over but not yet written beyond this (about a minute of
    // audio at high bitrates) stop the recording: the disk cannot keep up.
    static constexpr size_t MaxQueuedBytes = 16u << 20;

    // Log gets the recording's lines; Failed is called once when a write
    // error stops the recording (the alarm).
    TAircheckRecorder(TAircheckOptions Options, TLogFn Log,
                      std::function<void(const std::string& Why)> Failed);
    // Writes what was handed over and closes the file under its final name.
    ~TAircheckRecorder();
    TAircheckRecorder(const TAircheckRecorder&) = delete;
    TAircheckRecorder& operator=(const TAircheckRecorder&) = delete;

    // Count bytes the output sent at AtMs (wall clock, UnixMs).
    void Write(const char* Data, size_t Count, int64_t AtMs);
    // The broadcast has ended (or its connection): the file is closed and
    // renamed; the next bytes start a new one.
    void Close();
    // A write error stopped the recording.
    bool Stopped() const;
    // Deletes the files older than the retention as of NowMs (wall clock),
    // after what was handed over so far; the recorder does it once an hour
    // on its own too.
    void DeleteOld(int64_t NowMs);
    // Waits until everything handed over is written (tests); false after Ms.
    bool WaitWritten(int Ms);

    // The file name (below the folder) of the stretch that starts at SlotMs.
    static std::string SlotName(int64_t SlotMs, int FileSec, const std::string& Extension);

  private:
    struct TChunk {
        enum TKind { Audio, CloseFile, Clean };
        std::string Bytes;
        int64_t AtMs = 0;
        TKind Kind = Audio;
    };
    void Run(std::stop_token Stop);
    void WriteChunk(const TChunk& C);
    void WriteFrame(const char* Data, size_t Size, int64_t AtMs);
    bool OpenFor(int64_t SlotMs);
    void CloseFile();
    // On the recorder's thread: stops the recording, closes the file, reports.
    void StopWith(const std::string& Why);
    // The log line and the alarm of a stop.
    void Report(const std::string& Why);
    // Deletes the files older than the retention, on the recorder's thread.
    void Clean(int64_t NowMs);

    TAircheckOptions FOptions;
    TLogFn FLog;
    std::function<void(const std::string&)> FFailed;

    mutable std::mutex FLock; // the queue and the flags below
    std::condition_variable_any FWake;
    std::condition_variable FIdle;
    std::deque<TChunk> FQueue;
    size_t FQueued = 0;
    bool FBusy = false;
    bool FStopped = false;

    // The recorder's thread only.
    TAudioFrameSplitter FFrames;
    std::FILE* FFile = nullptr;
    std::string FPartPath, FFinalPath;
    int64_t FSlotMs = -1;
    int64_t FLastCleanMs = 0;

    std::jthread FThread; // last: it runs on every member above
};
