// FFmpeg and the capture devices on Windows: the tools are found with their
// ".exe", and the device list comes from FFmpeg's DirectShow listing (the
// Windows FFmpeg of the tests, under Wine, which has no capture device).
#include "platform/udevices.h"
#include "platform/upaths.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

TEST(WindowsDevices, ToolsAreFoundWithTheirExtension) {
    TTempDir Dir;
    WriteFileText(Dir.File("ffmpeg.exe"), "");
    WriteFileText(Dir.File("ffplay.exe"), "");
    EXPECT_EQ(TAudioDeviceList::FindFFmpegIn(Dir.Path(), "", {}), Dir.File("ffmpeg.exe"));
    EXPECT_EQ(TAudioDeviceList::FindFFmpegIn("C:\\nowhere\\", "", {}), "ffmpeg"); // the bare name, last
    EXPECT_EQ(TAudioDeviceList::FindToolIn("ffmpeg.exe", "C:\\nowhere\\", "C:\\x; " + Dir.Path() + " ;", {}),
              Dir.File("ffmpeg.exe"));
    EXPECT_EQ(TAudioDeviceList::FindTool("no-such-tool"), "");
}

TEST(WindowsDevices, ListFromTheWindowsFfmpeg) {
    std::vector<std::string> List{"old"};
    TAudioDeviceList::ListDShowAudioDevices(RIDIZIDAZE_WINDOWS_FFMPEG, List);
    EXPECT_EQ(List, (std::vector<std::string>{"(nenhum dispositivo de áudio encontrado)"}));
    TAudioDeviceList::ListDShowAudioDevices("C:\\no\\such\\ffmpeg.exe", List);
    ASSERT_EQ(List.size(), 1u);
    EXPECT_EQ(List[0], "(erro ao listar dispositivos: executável não encontrado: C:\\no\\such\\ffmpeg.exe)");
}
