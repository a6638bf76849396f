// Helpers of the playlist's integration tests.
#pragma once

#include "support/procs.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

// An audio file of Seconds of a 440 Hz tone made by FFmpeg, with Extra output
// arguments (tags, codec) before the file name.
inline void MakeToneFile(const std::string& Path, double Seconds,
                         const std::vector<std::string>& Extra = {}) {
    std::vector<std::string> Args{"-hide_banner", "-nostdin",
                                  "-loglevel",    "error",
                                  "-f",           "lavfi",
                                  "-i",           "sine=frequency=440:sample_rate=44100",
                                  "-t",           std::to_string(Seconds)};
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    Args.insert(Args.end(), {"-y", Path});
    std::string Out;
    ASSERT_EQ(RunToEnd("ffmpeg", Args, &Out), 0) << Path << ": " << Out;
}

// Items with a known duration in a playlist file (-1 when there is no file).
inline int KnownInFile(const std::string& Path) {
    const std::string T = ReadFileText(Path);
    if (T.empty()) return -1;
    int N = 0;
    for (size_t P = T.find("\"duration\":"); P != std::string::npos; P = T.find("\"duration\":", P + 1))
        N += T.compare(P + 11, 2, "0}") != 0;
    return N;
}
