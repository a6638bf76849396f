// Where FFmpeg is, and which audio capture devices it can see.
//
// On Linux the capture devices are PulseAudio sources (including the
// monitors of the outputs; the capture input is "-f pulse -i NAME"), on
// Windows DirectShow audio devices ("-f dshow -i audio=NAME").
#pragma once

#include <string>
#include <vector>

class TAudioDeviceList {
  public:
    TAudioDeviceList() = delete; // class-level operations only

    // The path of the FFmpeg executable, or "ffmpeg" when none was found:
    // the program's folder, then each PATH entry, then /usr/local/bin and
    // /usr/bin. Only existence is checked, not whether the file runs.
    static std::string FindFFmpeg();

    // FindFFmpeg's search with the places given: ExeDir (the program's folder),
    // PathValue (the value of PATH, split at ':'; each entry trimmed, empty ones
    // skipped) and FixedDirs, tried in that order.
    static std::string FindFFmpegIn(const std::string& ExeDir, const std::string& PathValue,
                                    const std::vector<std::string>& FixedDirs);

    // The path of another FFmpeg tool ("ffplay", "ffprobe") found by the same
    // search as FindFFmpeg; empty when there is none.
    static std::string FindTool(const std::string& Name);
    static std::string FindToolIn(const std::string& Name, const std::string& ExeDir,
                                  const std::string& PathValue, const std::vector<std::string>& FixedDirs);
    // Folder + Name for the first of Folders (empty ones skipped) where that
    // file exists; empty when there is none.
    static std::string FindToolInFolders(const std::string& Name, const std::vector<std::string>& Folders);

    // Clears AList and fills it with the names of the audio capture sources
    // FFmpeg lists, each once, or with one parenthesised message line. An empty
    // AFfmpeg leaves the list empty. Blocks until FFmpeg exits.
    static void ListDShowAudioDevices(const std::string& AFfmpeg, std::vector<std::string>& AList);
    // The same for the sound outputs (PulseAudio sinks).
    static void ListAudioOutputs(const std::string& AFfmpeg, std::vector<std::string>& AList);

    // The source names in the output of "ffmpeg -hide_banner -sources pulse",
    // added to AList unless already there (letter case ignored).
    static void ParseSourceList(const std::string& Output, std::vector<std::string>& AList);
    // The audio capture devices in the output of "ffmpeg -hide_banner
    // -list_devices true -f dshow -i dummy" (Windows), the same way.
    static void ParseDShowList(const std::string& Output, std::vector<std::string>& AList);

  private:
    // FFmpeg's list of the capture devices (or with Outputs of the sound
    // outputs) read with the system's reader.
    static void ListDevices(const std::string& AFfmpeg, bool Outputs, std::vector<std::string>& AList);
};
