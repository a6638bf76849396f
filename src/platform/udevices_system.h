// What finding FFmpeg and listing capture devices ask of each system
// (udevices_linux.cpp, udevices_win.cpp).
#pragma once

#include <string>
#include <vector>

// The file name of an FFmpeg tool ("ffmpeg" is "ffmpeg.exe" on Windows).
std::string ToolFileName(const std::string& Name);
// The fixed folders searched for the tools after PATH.
std::vector<std::string> ToolFixedFolders();
// FFmpeg's arguments for its list of capture devices (or, with Outputs, of
// the sound outputs; none where the system has no such list), and the
// reading of it.
std::vector<std::string> DeviceListingArgs(bool Outputs);
void ParseDeviceListing(const std::string& Output, std::vector<std::string>& AList);
