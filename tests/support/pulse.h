// A private PulseAudio sound server with one null sink, for tests.
//
// The server runs as a child of the test in a fresh runtime folder, reachable
// only through its unix socket. While the fixture lives, PULSE_SERVER in the
// test's environment points at it, so every FFmpeg the test (or the code under
// test) starts talks to this server. Whatever the null sink plays can be
// captured from its monitor source. If the server cannot start, the
// constructor throws, which fails the test.
#pragma once

#include "platform/uprocess.h"
#include "support/procs.h"
#include "support/tempdir.h"

#include <memory>
#include <string>
#include <vector>

class TPulseServer {
  public:
    explicit TPulseServer(std::string SinkName = "ridizidaze_test");
    ~TPulseServer();
    TPulseServer(const TPulseServer&) = delete;
    TPulseServer& operator=(const TPulseServer&) = delete;

    const std::string& SinkName() const { return FSink; }
    std::string MonitorSource() const { return FSink + ".monitor"; }
    // "unix:<runtime folder>/pulse/native"
    const std::string& Server() const { return FServer; }
    // Environment entries for a child that must reach this server.
    std::vector<std::string> Env() const { return {"PULSE_SERVER=" + FServer}; }
    // A second null sink (the first stays the default output); true when the
    // server lists it.
    bool AddSink(const std::string& Name);

    // Starts FFmpeg playing a file, or a sine tone, into the sink in real time;
    // the returned handle stops it when destroyed. Empty on failure (Err set).
    TChildProcess StartPlayFile(const std::string& Path, std::string* Err = nullptr);
    TChildProcess StartPlayTone(int Hz, double Seconds, std::string* Err = nullptr);
    // Plays a file into the sink to its end; true when FFmpeg finished cleanly.
    bool PlayFile(const std::string& Path);

  private:
    TChildProcess StartPlay(const std::vector<std::string>& Input, std::string* Err);

    TTempDir FDir;
    std::string FSink, FServer;
    TChildProcess FDaemon;
    std::unique_ptr<TScopedEnv> FEnv;
};
