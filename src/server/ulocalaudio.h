// Studio playback: one audio file played on the studio's default sound
// output by FFplay, or, failing that, by FFmpeg to the default PulseAudio
// output. The process is an audio helper (it dies with the program) and ends
// by itself at the end of the file.
#pragma once

#include "platform/uprocess.h"

#include <cstdint>
#include <memory>
#include <string>

// The executables used for studio playback; an empty text when that tool is
// not there.
struct TLocalAudioTools {
    std::string FFplay;
    std::string FFmpeg;
};

// FFplay: in the program's folder, else beside the profile's FFmpeg (when that
// names a folder), else found like FFmpeg (PATH, /usr/local/bin, /usr/bin).
std::string ResolveFFplayExe(const std::string& FfmpegPath);
// FFmpeg: in the program's folder, else the profile's FFmpeg when that file
// exists, else found on PATH, /usr/local/bin or /usr/bin.
std::string ResolveFFmpegExe(const std::string& FfmpegPath);

// A volume of 0..100 percent as an FFmpeg factor: 80 -> "0.8", 5 -> "0.05".
std::string LocalVolumeText(int32_t Volume);

// Starts playing APath from AStartSec (0 or less: from the start) at AVolume
// percent (limited to 0..100) with FFplay, else FFmpeg. A player that has
// ended 200 ms after its start counts as failed. True with Proc running and
// Detail naming the player ("ffplay @30s"); false with Detail telling why.
// Output names the PulseAudio output to play on (empty: the default one).
bool StartLocalAudio(const TLocalAudioTools& Tools, const std::string& APath,
                     std::unique_ptr<TChildProcess>& Proc, std::string& Detail, int32_t AStartSec,
                     int32_t AVolume, const std::string& Output = "");

// Ends a studio player when it still runs and frees it; errors ignored.
void EndLocalAudio(std::unique_ptr<TChildProcess>& P);
// A studio player exists and still runs (false on any error).
bool LocalAudioRunning(const std::unique_ptr<TChildProcess>& P);
