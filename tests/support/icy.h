// A listener that asks the server for in-stream metadata (Icy-MetaData: 1)
// and records every StreamTitle it reads, as the bytes the server sent.
#pragma once

// Utf8ToLatin1 and Latin1ToUtf8 for titles that servers carry in ISO-8859-1.
#include "base/ucharset.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TIcyListener {
  public:
    // Connects to http://127.0.0.1:Port + Mount and reads on a thread of its own.
    TIcyListener(int Port, const std::string& Mount);
    ~TIcyListener();
    TIcyListener(const TIcyListener&) = delete;
    TIcyListener& operator=(const TIcyListener&) = delete;

    // Waits until the title Title was read; false after TimeoutMs.
    bool WaitForTitle(const std::string& Title, int TimeoutMs);
    // Every non-empty title read so far, in order.
    std::vector<std::string> Titles() const;
    // The server's icy-metaint (0 until the answer came, or without metadata).
    int MetaInt() const { return FMetaInt.load(); }
    // What went wrong with the connection ("" while it is fine).
    std::string Error() const;

  private:
    void Feed(const char* Data, size_t Size);

    std::atomic<bool> FStop{false};
    std::atomic<int> FMetaInt{0};
    mutable std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::string> FTitles;
    std::string FError;
    // Parser state (reader thread only).
    size_t FAudioLeft = 0;
    size_t FMetaLeft = 0;
    bool FInMeta = false;
    std::string FMeta;
    std::thread FThread;
};
