// Studio playback: which tool plays a file, with which arguments, and what is
// reported when it cannot. Stand-in tools record their arguments.
#include "server/ulocalaudio.h"

#include "platform/udevices.h"

#include "support/procs.h"
#include "support/program.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

class LocalAudio : public ::testing::Test {
  protected:
    void SetUp() override {
        Song = Dir.File("song.wav");
        WriteFileText(Song, "not played by the stand-ins");
        // Keeps running (as a player does) after writing its arguments, one a line.
        Plays = Tool("plays", "printf '%s\\n' \"$@\" > \"$0.args\"\nexec sleep 30\n");
        Quits = Tool("quits", "exit 1\n");
    }
    // Writes a shell script with a #!/bin/sh line and makes it executable, so it can be started
    // like a real tool.
    std::string Tool(const std::string& Name, const std::string& Body) {
        const std::string Path = Dir.File(Name);
        WriteFileText(Path, "#!/bin/sh\n" + Body);
        chmod(Path.c_str(), 0755);
        return Path;
    }
    // The tool writes its file after it starts, so this polls for up to 5000 until the file is
    // non-empty.
    static std::string Args(const std::string& ToolPath) {
        std::string A;
        WaitUntil([&] { return !(A = ReadFileText(ToolPath + ".args")).empty(); }, 5000);
        return A;
    }

    TTempDir Dir;
    std::string Song, Plays, Quits;
};

} // namespace

// The percentage is clamped to 0..100 and shown as a factor with no trailing zeros: 80 gives 0.8,
// 5 gives 0.05, 150 gives 1, -4 gives 0.
TEST_F(LocalAudio, VolumeAsAFactor) {
    const struct {
        int32_t V;
        const char* Text;
    } Cases[] = {{80, "0.8"}, {5, "0.05"}, {33, "0.33"}, {0, "0"}, {100, "1"}, {-4, "0"}, {150, "1"}};
    for (const auto& C : Cases)
        EXPECT_EQ(LocalVolumeText(C.V), C.Text) << C.V;
}

TEST_F(LocalAudio, ToolsArgumentsAndDetails) {
    // These cases trace the options. -ss appears only for a positive start, and ffplay gets
    // -volume only below 100 after clamping (0 gives -volume 0, 150 gives none). ffmpeg gets -af
    // volume=0.8 for 80. When ffplay quits at once, ffmpeg is tried next.
    const struct {
        std::string FFplay, FFmpeg;
        int32_t Start, Volume;
        bool Ok;
        std::string Detail;
        std::string Args; // of the tool that plays
    } Cases[] = {
        {Plays, "", 0, 100, true, "ffplay", "-nodisp\n-autoexit\n-loglevel\nerror\n-i\n" + Song + "\n"},
        {Plays, "", 30, 0, true, "ffplay @30s",
         "-nodisp\n-autoexit\n-loglevel\nerror\n-ss\n30\n-volume\n0\n-i\n" + Song + "\n"},
        {Plays, "", -5, 150, true, "ffplay", "-nodisp\n-autoexit\n-loglevel\nerror\n-i\n" + Song + "\n"},
        {"", Plays, 12, 80, true, "ffmpeg/pulse @12s",
         "-hide_banner\n-nostats\n-loglevel\nerror\n-ss\n12\n-re\n-i\n" + Song +
             "\n-vn\n-af\nvolume=0.8\n-f\npulse\ndefault\n"},
        {Quits, Plays, 0, 100, true, "ffmpeg/pulse",
         "-hide_banner\n-nostats\n-loglevel\nerror\n-re\n-i\n" + Song + "\n-vn\n-f\npulse\ndefault\n"},
        {Quits, "", 0, 100, false, "ffplay encerrou na hora", ""},
        {Dir.File("absent"), "", 0, 100, false, "ffplay: ", ""},
        {Quits, Quits, 0, 100, false, "ffmpeg falhou: song.wav", ""},
        {"", "", 0, 100, false, "ffplay/ffmpeg nao encontrados na pasta do Ruvia Davov", ""},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Detail);
        // Removes the previous case's arguments so Args waits for this case's own file.
        unlink((Plays + ".args").c_str());
        std::unique_ptr<TChildProcess> Proc;
        std::string Detail;
        EXPECT_EQ(StartLocalAudio({C.FFplay, C.FFmpeg}, Song, Proc, Detail, C.Start, C.Volume), C.Ok);
        // Only the prefix is compared because a detail can carry more text, such as the error
        // after "ffplay: ".
        EXPECT_EQ(Detail.substr(0, C.Detail.size()), C.Detail) << Detail;
        EXPECT_EQ(Proc != nullptr, C.Ok);
        if (C.Ok) {
            EXPECT_TRUE(Proc->Running());
            EXPECT_EQ(Args(Plays), C.Args);
            const pid_t Pid = Proc->Pid();
            // Destroying the TChildProcess ends the process, and ProcessAlive confirms it.
            Proc.reset(); // ends it
            EXPECT_FALSE(ProcessAlive(Pid));
        }
    }
}

TEST_F(LocalAudio, AMissingFileStartsNothing) {
    std::unique_ptr<TChildProcess> Proc;
    std::string Detail;
    // A missing song is refused before any tool runs, so no .args file is written.
    EXPECT_FALSE(StartLocalAudio({Plays, Plays}, Dir.File("none.wav"), Proc, Detail, 0, 100));
    EXPECT_EQ(Detail, "arquivo nao existe: " + Dir.File("none.wav"));
    EXPECT_EQ(ReadFileText(Plays + ".args"), "");
}

// ResolveFFplayExe looks for an ffplay beside the given ffmpeg and otherwise uses FindTool.
// ResolveFFmpegExe keeps a path that exists and otherwise uses FindTool.
TEST_F(LocalAudio, ToolsAreFoundBesideTheProfilesFFmpeg) {
    EXPECT_EQ(ResolveFFplayExe(Plays), TAudioDeviceList::FindTool("ffplay")) << "no ffplay beside a stand-in";
    const std::string Ff = Tool("ffmpeg", "exit 0\n"), Fp = Tool("ffplay", "exit 0\n");
    EXPECT_EQ(ResolveFFplayExe(Ff), Fp);
    EXPECT_EQ(ResolveFFmpegExe(Ff), Ff);
    EXPECT_EQ(ResolveFFmpegExe(Dir.File("gone/ffmpeg")), TAudioDeviceList::FindTool("ffmpeg"));
}
