#include "platform/udevices.h"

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

std::string TAudioDeviceList::FindFFmpeg() {
    const std::string Found = FindTool(FfmpegName);
    return Found.empty() ? FfmpegName : Found;
}

std::string TAudioDeviceList::FindFFmpegIn(const std::string& ExeDir, const std::string& PathValue,
                                           const std::vector<std::string>& FixedDirs) {
    const std::string Found = FindToolIn(FfmpegName, ExeDir, PathValue, FixedDirs);
    return Found.empty() ? FfmpegName : Found;
}

std::string TAudioDeviceList::FindTool(const std::string& Name) {
    const char* path = std::getenv("PATH");
    return FindToolIn(Name, ExeFolder(), path ? path : "", {"/usr/local/bin/", "/usr/bin/"});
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
        if (d.empty()) continue;
        std::string candidate = WithSlash(d) + Name;
        if (FileExists(candidate)) return candidate;
    }
    return {};
}

void TAudioDeviceList::ParseSourceList(const std::string& Output, std::vector<std::string>& AList) {
    // Source lines read "* NAME [Description] (types)", the star marking the
    // default source and a blank in its place otherwise. A line ends at every CR
    // or LF; bytes after the last line break are not a complete line.
    size_t start = 0;
    for (;;) {
        size_t end = Output.find_first_of("\r\n", start);
        if (end == std::string::npos) break;
        const std::string line = Output.substr(start, end - start);
        start = end + 1;
        if (line.size() < 3 || (line[0] != '*' && line[0] != ' ') || line[1] != ' ') continue;
        size_t bracket = line.find(" [", 2);
        if (bracket == std::string::npos) continue;
        const std::string name = line.substr(2, bracket - 2);
        if (name.empty() || name != TrimText(name)) continue;
        const bool known =
            std::any_of(AList.begin(), AList.end(), [&](const std::string& n) { return SameText(n, name); });
        if (!known) AList.push_back(name);
    }
}

void TAudioDeviceList::ListDShowAudioDevices(const std::string& AFfmpeg, std::vector<std::string>& AList) {
    ListPulse(AFfmpeg, "-sources", AList);
}

void TAudioDeviceList::ListAudioOutputs(const std::string& AFfmpeg, std::vector<std::string>& AList) {
    ListPulse(AFfmpeg, "-sinks", AList);
}

void TAudioDeviceList::ListPulse(const std::string& AFfmpeg, const char* What,
                                 std::vector<std::string>& AList) {
    AList.clear();
    if (AFfmpeg.empty()) return;
    std::string output;
    try {
        TProcessOptions opt;
        opt.Out = TStdio::Pipe;
        opt.Err = TStdio::MergeIntoStdout;
        std::string err;
        TChildProcess p = TChildProcess::Start(AFfmpeg, {"-hide_banner", What, "pulse"}, opt, &err);
        if (!p.Valid()) {
            AList.push_back("(erro ao listar dispositivos: " + err + ")");
            return;
        }
        // FFmpeg ends by itself once it has listed them.
        char buf[1024];
        for (;;) {
            long n = p.ReadSome(TPipe::Stdout, buf, sizeof buf);
            if (n > 0)
                output.append(buf, static_cast<size_t>(n));
            else if (n == 0 || (!p.Running() && p.BytesAvailable(TPipe::Stdout) == 0))
                break; // end of output, or FFmpeg has ended
            else
                p.WaitReadable(TPipe::Stdout, 40);
        }
    } catch (const std::exception& e) {
        AList.clear();
        AList.push_back(std::string("(erro ao listar dispositivos: ") + e.what() + ")");
        return;
    }
    ParseSourceList(output, AList);
    if (AList.empty()) AList.push_back("(nenhum dispositivo de áudio encontrado)");
}
