// The local monitor's tools and command lines.
#include "platform/upaths.h"
#include "player/umonitor.h"
#include "profile/uconfig.h"
#include "support/procs.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

namespace {
using TArgs = std::vector<std::string>;

// A profile whose FFmpeg path points into a temporary folder holding the
// tools a case asks for (empty scripts: only their presence counts here).
class MonitorCommand : public ::testing::Test {
  protected:
    // Writes the requested tools into the temporary folder and always writes song.mp3. It points
    // the profile's FFmpeg path at the folder's ffmpeg with blanks around it, so every case also
    // checks that the configured path is trimmed.
    void Tools(bool Ffmpeg, bool Ffplay) {
        if (Ffmpeg) WriteFileText(Dir.File("ffmpeg"), "#!/bin/sh\n");
        if (Ffplay) WriteFileText(Dir.File("ffplay"), "#!/bin/sh\n");
        Config.Update([&](TStreamProfile& P) { P.FfmpegPath = "  " + Dir.File("ffmpeg") + " "; });
        WriteFileText(Dir.File("song.mp3"), "x");
    }
    TTempDir Dir;
    TStreamConfig Config;
    // Declared after Config, so it is built with a ready profile; members are built in declaration
    // order.
    TLocalMonitor Monitor{Config};
};
} // namespace

// With both tools present, the trimmed configured path gives ffmpeg, and ffplay is found beside it
// in the same folder.
TEST_F(MonitorCommand, ToolsBesideTheConfiguredFFmpeg) {
    Tools(true, true);
    EXPECT_EQ(Monitor.FFmpegExe(), Dir.File("ffmpeg"));
    EXPECT_EQ(Monitor.FFplayExe(), Dir.File("ffplay"));
}

// When the configured ffmpeg is missing, FFmpegExe falls back to the program folder while
// FFplayExe answers empty.
TEST_F(MonitorCommand, WithoutAConfiguredFFmpegTheProgramFolderCounts) {
    Config.Update([&](TStreamProfile& P) { P.FfmpegPath = Dir.File("missing/ffmpeg"); });
    EXPECT_EQ(Monitor.FFmpegExe(), ExeFolder() + "ffmpeg");
    EXPECT_EQ(Monitor.FFplayExe(), "");
    // With no tool found, BuildCommand gives no executable at all.
    EXPECT_EQ(Monitor.BuildCommand(Dir.File("song.mp3"), 0, 100).Exe, "");
}

TEST_F(MonitorCommand, FFplayLines) {
    Tools(true, true);
    const std::string Song = Dir.File("song.mp3");
    struct TCase {
        double Seek;
        int Volume;
        TArgs Args;
    };
    // Seeks and volume fractions are written with two decimals, so 42.7 s at 50 % gives -ss 42.70
    // and volume=0.50, and 125.005 s prints as 125.00. A seek of 0 or 0.3 s is left out while 0.41
    // s is kept. The volume filter is left out at 100 % but stays at 0 %.
    const TCase Cases[] = {
        {0, 100, {"-nodisp", "-autoexit", "-loglevel", "error", "-i", Song}},
        {42.7,
         50,
         {"-nodisp", "-autoexit", "-loglevel", "error", "-ss", "42.70", "-af", "volume=0.50", "-i", Song}},
        {0.3, 100, {"-nodisp", "-autoexit", "-loglevel", "error", "-i", Song}},
        {0.41,
         0,
         {"-nodisp", "-autoexit", "-loglevel", "error", "-ss", "0.41", "-af", "volume=0.00", "-i", Song}},
        {125.005,
         99,
         {"-nodisp", "-autoexit", "-loglevel", "error", "-ss", "125.00", "-af", "volume=0.99", "-i", Song}},
    };
    for (const TCase& C : Cases) {
        const TLocalMonitor::TCommand Cmd = Monitor.BuildCommand(Song, C.Seek, C.Volume);
        EXPECT_EQ(Cmd.Exe, Dir.File("ffplay"));
        EXPECT_EQ(Cmd.Args, C.Args) << C.Seek << " s, " << C.Volume << " %";
    }
}

// Without ffplay the command falls back to ffmpeg playing in real time (-re) to the pulse output
// named default. The seek goes before the input and the volume filter after -vn.
TEST_F(MonitorCommand, FFmpegLinesPlayToTheDefaultOutput) {
    Tools(true, false);
    const std::string Song = Dir.File("song.mp3");
    EXPECT_EQ(Monitor.BuildCommand(Song, 0, 100).Args,
              (TArgs{"-hide_banner", "-nostats", "-loglevel", "error", "-re", "-i", Song, "-vn", "-f",
                     "pulse", "default"}));
    const TLocalMonitor::TCommand Cmd = Monitor.BuildCommand(Song, 42.7, 50);
    EXPECT_EQ(Cmd.Exe, Dir.File("ffmpeg"));
    EXPECT_EQ(Cmd.Args, (TArgs{"-hide_banner", "-nostats", "-loglevel", "error", "-ss", "42.70", "-re", "-i",
                               Song, "-vn", "-filter:a", "volume=0.50", "-f", "pulse", "default"}));
}

TEST_F(MonitorCommand, ARelativeNameIsReadAsAFile) {
    // "concat:…" would otherwise be one of FFmpeg's protocols.
    Tools(true, true);
    // A name without a leading slash is made absolute, so the last argument starts with '/' and
    // holds the name right after a slash.
    const TArgs Args = Monitor.BuildCommand("concat:a.mp3|b.mp3", 0, 100).Args;
    ASSERT_FALSE(Args.empty());
    EXPECT_EQ(Args.back().front(), '/');
    EXPECT_NE(Args.back().find("/concat:a.mp3|b.mp3"), std::string::npos);
}

// StartLocalPlay refuses a missing song even with both tools present, and a present song when no
// tool can be found. Either way no process id is set and neither play flag is raised.
TEST_F(MonitorCommand, NothingStartsWithoutAFileOrATool) {
    Tools(true, true);
    EXPECT_FALSE(Monitor.StartLocalPlay(Dir.File("missing.mp3"), 0, 100));
    EXPECT_EQ(Monitor.Pid(), 0);
    Config.Update([&](TStreamProfile& P) { P.FfmpegPath = Dir.File("missing/ffmpeg"); });
    EXPECT_FALSE(Monitor.StartLocalPlay(Dir.File("song.mp3"), 0, 100));
    EXPECT_EQ(Monitor.Pid(), 0);
    EXPECT_FALSE(Monitor.PlayOk());
    EXPECT_FALSE(Monitor.EndedAtStart());
}
