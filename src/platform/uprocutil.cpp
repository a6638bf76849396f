// The parts of uprocutil.h that are the same on every system.
#include "platform/uprocutil.h"

#include <algorithm>
#include <cctype>

bool IsAudioHelperName(const std::string& FileName) {
    std::string n = FileName;
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    return n == "ffplay.exe" || n == "ffmpeg.exe" || n == "ffplay" || n == "ffmpeg";
}
