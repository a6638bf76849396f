/*
 * Linux answers for the shared FFmpeg search and device listing: bare tool names, two fixed bin
 * folders after PATH, and PulseAudio sources or sinks.
 */
#include "platform/udevices.h"
#include "platform/udevices_system.h"

std::string ToolFileName(const std::string& Name) {
    return Name;
}

std::vector<std::string> ToolFixedFolders() {
    return {"/usr/local/bin/", "/usr/bin/"};
}

std::vector<std::string> DeviceListingArgs(bool Outputs) {
    return {"-hide_banner", Outputs ? "-sinks" : "-sources", "pulse"};
}

void ParseDeviceListing(const std::string& Output, std::vector<std::string>& AList) {
    TAudioDeviceList::ParseSourceList(Output, AList);
}
