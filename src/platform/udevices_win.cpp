/*
 * Windows answers for the shared FFmpeg search and device listing: tool names gain ".exe", fixed
 * folders follow PATH, and only DirectShow capture devices are listed.
 */
#include "platform/udevices.h"
#include "platform/udevices_system.h"
#include "platform/uwide_win.h"

std::string ToolFileName(const std::string& Name) {
    // Any dot counts as an extension, so "ffplay" becomes "ffplay.exe" while "ffmpeg.exe" stays as
    // it is.
    return Name.find('.') == std::string::npos ? Name + ".exe" : Name;
}

std::vector<std::string> ToolFixedFolders() {
    // Each folder ends in a backslash so that a tool's file name can be appended directly.
    std::vector<std::string> Folders{"C:\\ffmpeg\\bin\\", "C:\\Program Files\\ffmpeg\\bin\\"};
    // WinGet's command links.
    if (const std::string Local = EnvText("LOCALAPPDATA"); !Local.empty())
        Folders.push_back(Local + "\\Microsoft\\WinGet\\Links\\");
    return Folders;
}

std::vector<std::string> DeviceListingArgs(bool Outputs) {
    // The studio plays through ffplay or FFmpeg's default output: no list to choose from.
    if (Outputs) return {};
    return {"-hide_banner", "-list_devices", "true", "-f", "dshow", "-i", "dummy"};
}

void ParseDeviceListing(const std::string& Output, std::vector<std::string>& AList) {
    TAudioDeviceList::ParseDShowList(Output, AList);
}
