/*
 * Finds the FFmpeg program and lists audio devices by running it. Tools are looked up first in the
 * program's own folder, then in each PATH entry, then in the fixed folders, and the first existing
 * file wins. ListDevices starts FFmpeg with DeviceListingArgs, collects stdout and stderr
 * together, and hands the whole text to ParseDeviceListing. ParseSourceList and ParseDShowList
 * read two listing formats. Both split the text with CompleteLines and add names through AddOnce,
 * which skips empty names and any name SameText matches to one already listed.
 */
#include "platform/udevices.h"
#include "platform/udevices_system.h"

#include "base/utext.h"
#include "platform/upaths.h"
#include "platform/uprocess.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>

namespace {

const char* const FfmpegName = "ffmpeg";

} // namespace

// When FFmpeg is found nowhere, the bare name is returned and the start depends on the system's
// own search.
std::string TAudioDeviceList::FindFFmpeg() {
    const std::string Found = FindTool(FfmpegName);
    return Found.empty() ? FfmpegName : Found;
}

std::string TAudioDeviceList::FindFFmpegIn(const std::string& ExeDir, const std::string& PathValue,
                                           const std::vector<std::string>& FixedDirs) {
    const std::string Found = FindToolIn(ToolFileName(FfmpegName), ExeDir, PathValue, FixedDirs);
    return Found.empty() ? FfmpegName : Found;
}

std::string TAudioDeviceList::FindTool(const std::string& Name) {
    const char* path = std::getenv("PATH");
    return FindToolIn(ToolFileName(Name), ExeFolder(), path ? path : "", ToolFixedFolders());
}

std::string TAudioDeviceList::FindToolIn(const std::string& Name, const std::string& ExeDir,
                                         const std::string& PathValue,
                                         const std::vector<std::string>& FixedDirs) {
    std::vector<std::string> dirs{ExeDir};
    for (const std::string& Entry : SearchPathFolders(PathValue))
        dirs.push_back(TrimText(Entry));
    dirs.insert(dirs.end(), FixedDirs.begin(), FixedDirs.end());
    return FindToolInFolders(Name, dirs);
}

std::string TAudioDeviceList::FindToolInFolders(const std::string& Name,
                                                const std::vector<std::string>& Folders) {
    for (const std::string& d : Folders) {
        // Empty entries are skipped, so an empty PATH item is never taken as the current folder.
        if (d.empty()) continue;
        std::string candidate = WithSlash(d) + Name;
        if (FileExists(candidate)) return candidate;
    }
    return {};
}

namespace {
// The lines of Output; a line ends at every CR or LF, and bytes after the
// last line break are not a complete line.
std::vector<std::string> CompleteLines(const std::string& Output) {
    // For "a\r\nb", the lines are "a" and an empty line between CR and LF, and "b" is dropped for
    // lack of a line break.
    std::vector<std::string> Lines;
    size_t Start = 0;
    for (size_t End; (End = Output.find_first_of("\r\n", Start)) != std::string::npos; Start = End + 1)
        Lines.push_back(Output.substr(Start, End - Start));
    return Lines;
}

void AddOnce(std::vector<std::string>& AList, const std::string& Name) {
    const bool Known =
        std::any_of(AList.begin(), AList.end(), [&](const std::string& N) { return SameText(N, Name); });
    if (!Name.empty() && !Known) AList.push_back(Name);
}
} // namespace

void TAudioDeviceList::ParseSourceList(const std::string& Output, std::vector<std::string>& AList) {
    // Source lines read "* NAME [Description] (types)", the star marking the
    // default source and a blank in its place otherwise.
    for (const std::string& Line : CompleteLines(Output)) {
        // Example: "  mic [Built-in] (source)" gives the name "mic"; the two-byte prefix must be a
        // star or blank followed by a blank.
        if (Line.size() < 3 || (Line[0] != '*' && Line[0] != ' ') || Line[1] != ' ') continue;
        const size_t Bracket = Line.find(" [", 2);
        if (Bracket == std::string::npos) continue;
        const std::string Name = Line.substr(2, Bracket - 2);
        // A name with blanks at either end does not fit the layout and is skipped.
        if (Name == TrimText(Name)) AddOnce(AList, Name);
    }
}

void TAudioDeviceList::ParseDShowList(const std::string& Output, std::vector<std::string>& AList) {
    // Newer FFmpeg marks each device line: [dshow @ ...] "NAME" (audio).
    // FFmpeg 4 lists the audio devices under a heading instead:
    //   [dshow @ ...] DirectShow audio devices
    //   [dshow @ ...]  "NAME"
    //   [dshow @ ...]     Alternative name "@device_cm_..."
    // Either way the friendly name is the first quoted text of the line.
    bool AudioSection = false;
    for (const std::string& Line : CompleteLines(Output)) {
        const std::string Lower = LowerText(Line);
        // Any device heading resets the section, so a video heading ends the audio one.
        if (Lower.find("directshow") != std::string::npos && Lower.find("devices") != std::string::npos) {
            AudioSection = Lower.find("directshow audio devices") != std::string::npos;
            continue;
        }
        const bool Marked = Lower.find("(audio)") != std::string::npos;
        // Alternative-name lines hold a quoted identifier, not a friendly name, so they are
        // skipped even inside the audio section.
        if (!Marked && (!AudioSection || Lower.find("alternative name") != std::string::npos)) continue;
        const size_t P1 = Line.find('"');
        const size_t P2 = P1 == std::string::npos ? P1 : Line.find('"', P1 + 1);
        // Lines without a closing quote are skipped.
        if (P2 == std::string::npos) continue;
        AddOnce(AList, Line.substr(P1 + 1, P2 - P1 - 1));
    }
}

void TAudioDeviceList::ListDShowAudioDevices(const std::string& AFfmpeg, std::vector<std::string>& AList) {
    ListDevices(AFfmpeg, false, AList);
}

void TAudioDeviceList::ListAudioOutputs(const std::string& AFfmpeg, std::vector<std::string>& AList) {
    ListDevices(AFfmpeg, true, AList);
}

void TAudioDeviceList::ListDevices(const std::string& AFfmpeg, bool Outputs, std::vector<std::string>& AList) {
    AList.clear();
    const std::vector<std::string> Args = DeviceListingArgs(Outputs);
    // Returns with an empty list and no placeholder when there is no program or no listing
    // arguments.
    if (AFfmpeg.empty() || Args.empty()) return;
    std::string output;
    try {
        TProcessOptions opt;
        opt.Out = TStdio::Pipe;
        opt.Err = TStdio::MergeIntoStdout;
        std::string err;
        TChildProcess p = TChildProcess::Start(AFfmpeg, Args, opt, &err);
        if (!p.Valid()) {
            AList.push_back("(erro ao listar dispositivos: " + err + ")");
            return;
        }
        // FFmpeg ends by itself once it has listed them.
        char buf[1024];
        for (;;) {
            // Negative means nothing to read yet: stop once FFmpeg has ended with nothing left,
            // otherwise wait up to 40 ms for more output.
            long n = p.ReadSome(TPipe::Stdout, buf, sizeof buf);
            if (n > 0)
                output.append(buf, static_cast<size_t>(n));
            else if (n == 0 || (!p.Running() && p.BytesAvailable(TPipe::Stdout) == 0))
                break; // end of output, or FFmpeg has ended
            else
                p.WaitReadable(TPipe::Stdout, 40);
        }
    } catch (const std::exception& e) {
        // Drops anything gathered before the failure, so the list holds only the error line.
        AList.clear();
        AList.push_back(std::string("(erro ao listar dispositivos: ") + e.what() + ")");
        return;
    }
    ParseDeviceListing(output, AList);
    // The placeholder keeps the list from being empty when parsing finds no devices.
    if (AList.empty()) AList.push_back("(nenhum dispositivo de áudio encontrado)");
}
